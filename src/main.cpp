#include "startup/cli.hpp"

int main(int argc, char** argv) { return ordvena::startup::run_cli(argc, argv); }
