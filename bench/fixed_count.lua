-- wrk script, run with two threads: each stops sending after half of FIXED_REQUESTS answers.
function init(args)
  limit = tonumber(os.getenv("FIXED_REQUESTS")) / 2
  done = 0
end

function response(status, headers, body)
  done = done + 1
  if done >= limit then wrk.thread:stop() end
end
