-- wrk script for bench/steady: each thread stops at its share of FIXED_REQUESTS answers; with
-- DIRECT set, the requests are the service's own, sent straight to the upstream.
if os.getenv("DIRECT") then dofile("bench/post_messages.lua") end
dofile("bench/fixed_count.lua")
