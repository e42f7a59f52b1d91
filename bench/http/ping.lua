-- wrk script of bench_http: POST /mcp with a JSON-RPC ping on keep-alive
-- connections. Run with as many threads as connections: thread N sends
-- every request with the session named on line N of the file given after
-- "--", so each connection has its own session.
wrk.method = "POST"
wrk.body = '{"jsonrpc":"2.0","id":1,"method":"ping"}'
wrk.headers["Accept"] = "application/json, text/event-stream"
wrk.headers["Content-Type"] = "application/json"

local threads = 0

function setup(thread)
  threads = threads + 1
  thread:set("index", threads)
end

function init(args)
  local n = 0
  for line in io.lines(args[1]) do
    n = n + 1
    if n == index then
      wrk.headers["Mcp-Session-Id"] = line
      return
    end
  end
  error("no session for thread " .. tostring(index) .. " in " .. tostring(args[1]))
end
