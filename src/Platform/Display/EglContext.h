// An OpenGL context without a window (EGL surfaceless platform; Mesa's llvmpipe where there is no GPU).
// Internal to src/Platform. A context is used by one thread at a time: make it current, use it, clear it.
#pragma once

#include <memory>
#include <string>

namespace brevant {

class EglContext {
 public:
  // Null when no context can be had; `why` then says what failed.
  static std::unique_ptr<EglContext> create(std::string* why = nullptr);
  ~EglContext();
  EglContext(const EglContext&) = delete;
  EglContext& operator=(const EglContext&) = delete;

  bool makeCurrent();
  void clearCurrent();

 private:
  EglContext() = default;
  void* _display = nullptr;
  void* _context = nullptr;
};

}  // namespace brevant
