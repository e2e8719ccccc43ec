// ClientSession: one client's life on its connection: the console line, the
// login exchange (greeting, challenge, answer check), then the command loop.
//
// Each session runs on its own thread and owns its buffers; what it shares
// (the Commander, the login gate and throttle) locks itself.
#pragma once
