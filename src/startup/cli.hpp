#pragma once
// The command line of ordvena-backend: one-shot actions for installer and service scripts, or the
// normal start (folders, schema, HTTP server).
namespace ordvena::startup {

// Exit codes: 0 success; 1 a failed action or start; 2 a missing --config file or malformed options.
int run_cli(int argc, char** argv);

}  // namespace ordvena::startup
