// The `peer` signalling server as its README starts it, for the hub's side-by-side benchmark:
// node peer_server.cjs PORT (modules from NODE_PATH). Limits raised for one client address.
const { PeerServer } = require("peer");
const port = Number(process.argv[2]);
PeerServer({ port, host: "127.0.0.1", path: "/", concurrent_limit: 1e6, alive_timeout: 3600e3 });
