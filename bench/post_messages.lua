-- wrk script: the service's own request, sent straight to a Messages API.
wrk.method = "POST"
wrk.body = '{"model":"claude-3-5-sonnet-20240620","messages":[{"role":"user","content":[{"type":"text","text":"What is the capital of France?"}]}],"max_tokens":2048,"temperature":0}'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["x-api-key"] = "bench-key"
wrk.headers["anthropic-version"] = "2023-06-01"
wrk.path = "/v1/messages"
