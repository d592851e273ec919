"""A Messages API for hypercorn, bench/faults' strict HTTP/2 server: every request is read whole
and answered 200 with the sample reply (the file SAMPLE_REPLY) after ANSWER_MS milliseconds."""
import asyncio
import os

with open(os.environ["SAMPLE_REPLY"], "rb") as reply_file:
    REPLY = reply_file.read()
DELAY_SECONDS = int(os.environ.get("ANSWER_MS", "0")) / 1000
HEADERS = [(b"content-type", b"application/json"), (b"content-length", str(len(REPLY)).encode())]


async def app(scope, receive, send):
    if scope["type"] == "lifespan":
        while True:
            message = await receive()
            if message["type"] == "lifespan.startup":
                await send({"type": "lifespan.startup.complete"})
            elif message["type"] == "lifespan.shutdown":
                await send({"type": "lifespan.shutdown.complete"})
                return
    if scope["type"] != "http":
        return
    while (await receive()).get("more_body"):
        pass
    await asyncio.sleep(DELAY_SECONDS)
    await send({"type": "http.response.start", "status": 200, "headers": HEADERS})
    await send({"type": "http.response.body", "body": REPLY})
