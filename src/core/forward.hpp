#pragma once
// Declarations of the classes that headers name by reference only, so that a header need not include
// their definitions (and does not repeat these lines).
namespace ordvena {
class Clock;
class Runtime;
class LoopSet;
}  // namespace ordvena
namespace ordvena::config {
struct Settings;
}
namespace ordvena::db {
class Database;
class Session;
}  // namespace ordvena::db
namespace ordvena::http {
class App;
class Router;
class Server;
struct Route;
}  // namespace ordvena::http
namespace ordvena::ai {
class OllamaClient;
}
namespace ordvena::analysis {
class AnalysisSlot;
}
namespace ordvena::intake {
class QueueControl;
}
namespace ordvena::tasks {
class TaskContext;
class TaskRunner;
}  // namespace ordvena::tasks
namespace ordvena::vector {
class DocumentVectors;
}
namespace ordvena::split {
class SplitStage;
}
namespace ordvena::reanalysis {
class Proposals;
}
namespace ordvena::netshare {
class NetworkFolders;
}
