#include "intake/image_codec.hpp"

#include "config/install_layout.hpp"
#include "core/log.hpp"

#include <dlfcn.h>

#include <vector>

#ifndef ORDVENA_IMAGING_BUILD_PATH
#define ORDVENA_IMAGING_BUILD_PATH ""
#endif

namespace ordvena::intake {
namespace {

constexpr const char* kLibraryName = "libordvena-imaging.so";

void log_library_warning(const char* message) { logging::get("ordvena.image")->debug("libvips: {}", message); }

// Beside the executable (where the build and an installation put it); a test binary finds it in the
// build tree it was built in. The installed program loads code from its own folder only.
std::vector<std::filesystem::path> candidates() {
  std::vector<std::filesystem::path> out{config::executable_dir() / kLibraryName};
  const std::filesystem::path built{ORDVENA_IMAGING_BUILD_PATH};
  if (!config::is_installed_build() && !built.empty() && built != out.front()) out.push_back(built);
  return out;
}

ImageCodec* load() {
  std::string errors;
  for (const auto& path : candidates()) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
      errors += (errors.empty() ? "" : "; ") + path.string() + " fehlt";
      continue;
    }
    // RTLD_LOCAL: the library's symbols stay its own; only the entry point is looked up.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = dlerror();
      errors += (errors.empty() ? "" : "; ") + std::string(why != nullptr ? why : path.c_str());
      continue;
    }
    using Entry = ImageCodec* (*)();
    auto entry = reinterpret_cast<Entry>(dlsym(handle, "ordvena_image_codec"));
    ImageCodec* codec = entry != nullptr ? entry() : nullptr;
    if (codec == nullptr || codec->version() != IMAGE_CODEC_VERSION) {
      dlclose(handle);
      errors += (errors.empty() ? "" : "; ") + path.string() + " passt nicht zu diesem Programm";
      continue;
    }
    const CodecStatus started = codec->start(&log_library_warning);
    if (!started.ok) throw ImageError("libvips konnte nicht gestartet werden: " + started.error);
    logging::get("ordvena.image")->debug("Bildbibliothek geladen: {}", path.string());
    return codec;  // stays loaded for the life of the process
  }
  throw ImageError("Bildbibliothek nicht verfuegbar: " + errors);
}

}  // namespace

ImageCodec& image_codec() {
  // Loaded once, by the first caller; one whose load failed leaves the next caller to try again.
  static ImageCodec& codec = *load();
  return codec;
}

}  // namespace ordvena::intake
