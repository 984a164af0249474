// The library's exception tree, rooted at vkExp. It stands apart from the
// standard exceptions: a handler of std::exception catches none of these.
// Each module throws its own class; the categories exist to be caught.
#pragma once

#include "string/basic_buffer.h"

namespace Velk {

// A failure: a message for people and a small code for programs. A fixed
// text is a borrowed view of its literal; any other message is shared.
class vkExp {
 public:
  vkExp(int code, const stringEx& message) : message(message), code(code) {}
  vkExp(const vkExp&) = default;
  vkExp& operator=(const vkExp&) = default;
  virtual ~vkExp() = default;

  stringEx message;
  int code;
};

#define VELK_EXCEPTION_CLASS(name, base)  \
  class name : public base {              \
   public:                                \
    using base::base;                     \
    name(const name&) = default;          \
    name& operator=(const name&) = default; \
    ~name() override = default;           \
  }

VELK_EXCEPTION_CLASS(utilExp, vkExp);  // category: the utility library

VELK_EXCEPTION_CLASS(ioExp, utilExp);  // category: input and output
VELK_EXCEPTION_CLASS(isxfExp, ioExp);
VELK_EXCEPTION_CLASS(dirExp, ioExp);
VELK_EXCEPTION_CLASS(fileExp, ioExp);
VELK_EXCEPTION_CLASS(sysfileExp, fileExp);
VELK_EXCEPTION_CLASS(pipeExp, sysfileExp);
VELK_EXCEPTION_CLASS(fmppExp, fileExp);
VELK_EXCEPTION_CLASS(cfileExp, fileExp);
VELK_EXCEPTION_CLASS(shmemExp, ioExp);

VELK_EXCEPTION_CLASS(auxExp, utilExp);  // category: auxiliary facilities
VELK_EXCEPTION_CLASS(csvExp, auxExp);
VELK_EXCEPTION_CLASS(logExp, auxExp);

VELK_EXCEPTION_CLASS(syssrvExp, utilExp);  // category: system services
VELK_EXCEPTION_CLASS(procExp, syssrvExp);
VELK_EXCEPTION_CLASS(regExp, syssrvExp);
VELK_EXCEPTION_CLASS(tlsExp, syssrvExp);
VELK_EXCEPTION_CLASS(tconvExp, syssrvExp);
VELK_EXCEPTION_CLASS(libiconvExp, tconvExp);
VELK_EXCEPTION_CLASS(libicuExp, tconvExp);
VELK_EXCEPTION_CLASS(dlllExp, syssrvExp);
VELK_EXCEPTION_CLASS(threadExp, syssrvExp);
VELK_EXCEPTION_CLASS(timeExp, syssrvExp);

VELK_EXCEPTION_CLASS(syncExp, utilExp);  // category: synchronisation
VELK_EXCEPTION_CLASS(rwlExp, syncExp);
VELK_EXCEPTION_CLASS(eventExp, syncExp);
VELK_EXCEPTION_CLASS(mutexExp, syncExp);
VELK_EXCEPTION_CLASS(semExp, syncExp);

#undef VELK_EXCEPTION_CLASS

}  // namespace Velk
