#pragma once
// A shared library opened when first needed instead of at start-up, and its entry points. Used for
// libraries the window's first frame has no use for, whose loading would delay it.

#include <dlfcn.h>

#include <string_view>

#include "runtime/log_line.h"

namespace vantrel::rt {

class LateLibrary {
 public:
  // Opens `soname`; a library that cannot be opened is logged once under `target`.
  LateLibrary(const char* soname, std::string_view target)
      : handle_(dlopen(soname, RTLD_NOW | RTLD_LOCAL)), target_(target) {
    if (!handle_) fail(soname);
  }
  LateLibrary(const LateLibrary&) = delete;
  LateLibrary& operator=(const LateLibrary&) = delete;
  // Left open: entry points taken from it may be called until the process ends.
  ~LateLibrary() = default;

  // Sets `slot` to the entry point `name`; false (and logged) when the library or the name is
  // missing. Every later call answers false once one has failed.
  template <class F>
  bool bind(const char* name, F& slot) {
    if (!ok()) return false;
    void* sym = dlsym(handle_, name);
    if (!sym) {
      fail(name);
      return false;
    }
    slot = reinterpret_cast<F>(sym);
    return true;
  }
  bool ok() const { return handle_ && !failed_; }

 private:
  void fail(const char* what) {
    failed_ = true;
    const char* why = dlerror();
    log_event(spdlog::level::err, target_, "a library could not be loaded",
              {{"name", what}, {"error", why ? why : "unknown"}});
  }

  void* handle_;
  std::string_view target_;
  bool failed_ = false;
};

}  // namespace vantrel::rt
