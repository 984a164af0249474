// The library's exception tree, rooted at vkExp. It stands apart from the
// standard exceptions: a handler of std::exception catches none of these.
// Each module throws its own class; the categories exist to be caught.
#pragma once

#include "string/basic_buffer.h"

namespace Velk {

// A failure: a message for people and a small code for programs. A fixed
// text is a borrowed view of its literal; any other message is shared.
//
// vkExp is not a std::exception and has no what(): a handler of
// `const std::exception&` misses every library failure. Catch it beside the
// standard exceptions, which the library throws too (std::bad_alloc,
// std::out_of_range from basic_buffer::at): `catch (const Velk::vkExp& e)`
// reads `e.message` and `e.code`, then `catch (const std::exception& e)`.
// One not caught ends the process through the fatal-error handler
// (log/fatal_error.h): a Fatal record with its message, status 255.
class vkExp {
 public:
  // The code is the throwing class's own number for the failure; the
  // message is kept as given (a view stays a view).
  vkExp(int code, const stringEx& message) : message(message), code(code) {}
  // Copies share the message.
  vkExp(const vkExp&) = default;
  vkExp& operator=(const vkExp&) = default;
  // Virtual: typeid and dynamic_cast see the class that was thrown. There
  // is no other virtual member.
  virtual ~vkExp() = default;

  // "<operation> - <what went wrong>", then detail lines and "@ " with the
  // message of a lower failure (string/error_message.h).
  stringEx message;
  // Which failure of its class this is; the numbers are per class.
  int code;
};

// Declares one exception class of the tree: the base's constructors, and
// copies that share the message.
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
VELK_EXCEPTION_CLASS(isxfExp, ioExp);     // thrown by the ISXF reader and writer
VELK_EXCEPTION_CLASS(dirExp, ioExp);      // thrown by CDir: folders, paths, listings
VELK_EXCEPTION_CLASS(fileExp, ioExp);     // thrown by the /proc readers; base of the file classes
VELK_EXCEPTION_CLASS(sysfileExp, fileExp);  // thrown by CSysFile, the file sources and sinks
VELK_EXCEPTION_CLASS(pipeExp, sysfileExp);  // thrown by CPipe
VELK_EXCEPTION_CLASS(fmppExp, fileExp);   // thrown by CFileMapping
VELK_EXCEPTION_CLASS(cfileExp, fileExp);  // thrown by CCFile
VELK_EXCEPTION_CLASS(shmemExp, ioExp);    // thrown by CShMem, also for the process-shared objects

VELK_EXCEPTION_CLASS(auxExp, utilExp);  // category: auxiliary facilities
VELK_EXCEPTION_CLASS(csvExp, auxExp);   // thrown by the CSV and JSON row readers and writers
VELK_EXCEPTION_CLASS(logExp, auxExp);   // thrown by CLog and its loggers
VELK_EXCEPTION_CLASS(rxExp, auxExp);    // thrown by the strings' regex searches: a search stopped at its bound

VELK_EXCEPTION_CLASS(syssrvExp, utilExp);  // category: system services
VELK_EXCEPTION_CLASS(procExp, syssrvExp);  // thrown by CProcess
VELK_EXCEPTION_CLASS(regExp, syssrvExp);   // thrown by CFakeRegistry, its image, diffs and text forms
VELK_EXCEPTION_CLASS(tlsExp, syssrvExp);   // thrown by CTlsSlot
VELK_EXCEPTION_CLASS(tconvExp, syssrvExp);  // thrown by text converters and the encoding table
VELK_EXCEPTION_CLASS(libiconvExp, tconvExp);  // thrown by the libiconv converters
VELK_EXCEPTION_CLASS(libicuExp, tconvExp);    // thrown by the ICU converters
VELK_EXCEPTION_CLASS(dlllExp, syssrvExp);   // thrown by CDllLoader and the libraries loaded at run time
VELK_EXCEPTION_CLASS(threadExp, syssrvExp);  // thrown by TThread
VELK_EXCEPTION_CLASS(timeExp, syssrvExp);    // thrown by CTime, clocks and time formats

VELK_EXCEPTION_CLASS(syncExp, utilExp);  // category: synchronisation
VELK_EXCEPTION_CLASS(rwlExp, syncExp);    // thrown by the reader-writer locks
VELK_EXCEPTION_CLASS(eventExp, syncExp);  // thrown by CEvent, CProcEvent
VELK_EXCEPTION_CLASS(mutexExp, syncExp);  // thrown by CMutex, CProcMutex
VELK_EXCEPTION_CLASS(semExp, syncExp);    // thrown by CSem, CProcSem

#undef VELK_EXCEPTION_CLASS

}  // namespace Velk
