/*
 * Opens one surfaceless EGL display per process, makes OpenGL contexts on it and loads the GL
 * entry points into a shared table. create() makes a new context current just long enough to prove
 * that it works and to have the table loaded, then hands it back current on no thread. Callers
 * bracket their GL work with makeCurrent() and clearCurrent().
 */
#include "Platform/Display/EglContext.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <mutex>

#include "Platform/Display/GlFunctions.h"

namespace brevant {

namespace {

// The first call does the work and later ones, from whichever thread, get the same display or the
// same failure text; a failure is not retried.
EGLDisplay surfacelessDisplay(std::string* why) {
  static std::once_flag once;
  static EGLDisplay display = EGL_NO_DISPLAY;
  static std::string failure;
  std::call_once(once, [] {
    auto getPlatformDisplay =
        reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
    if (!getPlatformDisplay) {
      failure = "eglGetPlatformDisplayEXT missing";
      return;
    }
    EGLDisplay d = getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    EGLint major = 0, minor = 0;
    if (d == EGL_NO_DISPLAY || !eglInitialize(d, &major, &minor)) {
      failure = "no surfaceless EGL display";
      return;
    }
    display = d;  // initialised once, for the life of the process
  });
  if (display == EGL_NO_DISPLAY && why) *why = failure;
  return display;
}

}  // namespace

std::unique_ptr<EglContext> EglContext::create(std::string* why) {
  EGLDisplay d = surfacelessDisplay(why);
  if (d == EGL_NO_DISPLAY) return nullptr;
  // eglCreateContext makes a context for the API bound to the calling thread, so the binding has
  // to come first.
  if (!eglBindAPI(EGL_OPENGL_API)) {
    if (why) *why = "eglBindAPI(EGL_OPENGL_API) failed";
    return nullptr;
  }
  const EGLint attrs[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_NONE};
  EGLConfig config = nullptr;
  EGLint n = 0;
  // Finding no config is not fatal: the context is then requested with a null one, which works
  // where EGL supports contexts without a config.
  if (!eglChooseConfig(d, attrs, &config, 1, &n) || n < 1) config = nullptr;
  EGLContext ctx = eglCreateContext(d, config, EGL_NO_CONTEXT, nullptr);
  if (ctx == EGL_NO_CONTEXT) {
    if (why) *why = "eglCreateContext failed";
    return nullptr;
  }
  // From here the object owns the context, so the failure return below also destroys it.
  std::unique_ptr<EglContext> c(new EglContext());
  c->_display = d;
  c->_context = ctx;
  if (!c->makeCurrent() || !gl::functions()) {
    if (why) *why = "no OpenGL entry points";
    c->clearCurrent();
    return nullptr;
  }
  c->clearCurrent();
  return c;
}

EglContext::~EglContext() {
  if (_context) {
    // EGL puts off destroying a context that is still current, so it is released from this thread
    // first.
    if (eglGetCurrentContext() == _context) clearCurrent();
    eglDestroyContext(_display, _context);
  }
}

bool EglContext::makeCurrent() {
  // The API binding is per thread, and this thread need not be the one that ran create().
  eglBindAPI(EGL_OPENGL_API);
  return eglMakeCurrent(_display, EGL_NO_SURFACE, EGL_NO_SURFACE, _context) == EGL_TRUE;
}

void EglContext::clearCurrent() { eglMakeCurrent(_display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT); }

namespace gl {

// Loads the table on the first call, which create() makes with a context current. One missing name
// makes the result null for the rest of the process, so a caller with a non-null table need not
// check single entries.
const Functions* functions() {
  static std::once_flag once;
  static Functions table;
  static bool ok = false;
  std::call_once(once, [] {
    bool all = true;
    auto load = [&all](auto& slot, const char* name) {
      // The cast takes its target type from the slot itself, so one lambda serves all the
      // signatures.
      slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(eglGetProcAddress(name));
      if (!slot) all = false;
    };
    Functions& f = table;
    load(f.GenTextures, "glGenTextures");
    load(f.DeleteTextures, "glDeleteTextures");
    load(f.BindTexture, "glBindTexture");
    load(f.TexImage2D, "glTexImage2D");
    load(f.TexParameteri, "glTexParameteri");
    load(f.PixelStorei, "glPixelStorei");
    load(f.GenFramebuffers, "glGenFramebuffers");
    load(f.DeleteFramebuffers, "glDeleteFramebuffers");
    load(f.BindFramebuffer, "glBindFramebuffer");
    load(f.FramebufferTexture2D, "glFramebufferTexture2D");
    load(f.CheckFramebufferStatus, "glCheckFramebufferStatus");
    load(f.CopyTexSubImage2D, "glCopyTexSubImage2D");
    load(f.ReadPixels, "glReadPixels");
    load(f.GetError, "glGetError");
    load(f.Flush, "glFlush");
    load(f.Finish, "glFinish");
    load(f.Enable, "glEnable");
    load(f.Disable, "glDisable");
    load(f.MatrixMode, "glMatrixMode");
    load(f.LoadIdentity, "glLoadIdentity");
    load(f.PushMatrix, "glPushMatrix");
    load(f.PopMatrix, "glPopMatrix");
    load(f.Ortho, "glOrtho");
    load(f.Color3f, "glColor3f");
    load(f.Clear, "glClear");
    load(f.ClearColor, "glClearColor");
    load(f.Begin, "glBegin");
    load(f.End, "glEnd");
    load(f.TexCoord2f, "glTexCoord2f");
    load(f.Vertex2f, "glVertex2f");
    load(f.Viewport, "glViewport");
    load(f.GenRenderbuffers, "glGenRenderbuffers");
    load(f.DeleteRenderbuffers, "glDeleteRenderbuffers");
    load(f.BindRenderbuffer, "glBindRenderbuffer");
    load(f.RenderbufferStorage, "glRenderbufferStorage");
    load(f.FramebufferRenderbuffer, "glFramebufferRenderbuffer");
    ok = all;
  });
  return ok ? &table : nullptr;
}

}  // namespace gl
}  // namespace brevant
