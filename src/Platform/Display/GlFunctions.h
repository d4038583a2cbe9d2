// Desktop OpenGL entry points, loaded through eglGetProcAddress (no link against libGL). Internal to
// src/Platform. Filled once per process; then read-only, so any thread may use it (with a context
// current on that thread).
#pragma once

#include <GL/gl.h>
#include <GL/glext.h>

namespace brevant::gl {

struct Functions {
  void (*GenTextures)(GLsizei, GLuint*);
  void (*DeleteTextures)(GLsizei, const GLuint*);
  void (*BindTexture)(GLenum, GLuint);
  void (*TexImage2D)(GLenum, GLint, GLint, GLsizei, GLsizei, GLint, GLenum, GLenum, const void*);
  void (*TexParameteri)(GLenum, GLenum, GLint);
  void (*PixelStorei)(GLenum, GLint);
  void (*GenFramebuffers)(GLsizei, GLuint*);
  void (*DeleteFramebuffers)(GLsizei, const GLuint*);
  void (*BindFramebuffer)(GLenum, GLuint);
  void (*FramebufferTexture2D)(GLenum, GLenum, GLenum, GLuint, GLint);
  GLenum (*CheckFramebufferStatus)(GLenum);
  void (*CopyTexSubImage2D)(GLenum, GLint, GLint, GLint, GLint, GLint, GLsizei, GLsizei);
  void (*ReadPixels)(GLint, GLint, GLsizei, GLsizei, GLenum, GLenum, void*);
  GLenum (*GetError)();
  void (*Flush)();
  void (*Finish)();
  void (*Enable)(GLenum);
  void (*Disable)(GLenum);
  void (*MatrixMode)(GLenum);
  void (*LoadIdentity)();
  void (*PushMatrix)();
  void (*PopMatrix)();
  void (*Ortho)(GLdouble, GLdouble, GLdouble, GLdouble, GLdouble, GLdouble);
  void (*Color3f)(GLfloat, GLfloat, GLfloat);
  void (*Clear)(GLbitfield);
  void (*ClearColor)(GLfloat, GLfloat, GLfloat, GLfloat);
  void (*Begin)(GLenum);
  void (*End)();
  void (*TexCoord2f)(GLfloat, GLfloat);
  void (*Vertex2f)(GLfloat, GLfloat);
  void (*Viewport)(GLint, GLint, GLsizei, GLsizei);
  void (*GenRenderbuffers)(GLsizei, GLuint*);
  void (*DeleteRenderbuffers)(GLsizei, const GLuint*);
  void (*BindRenderbuffer)(GLenum, GLuint);
  void (*RenderbufferStorage)(GLenum, GLenum, GLsizei, GLsizei);
  void (*FramebufferRenderbuffer)(GLenum, GLenum, GLenum, GLuint);
};

// The table, or null when an entry point is missing.
const Functions* functions();

}  // namespace brevant::gl
