// Saving a registry's image to a file named by a path, to an open file and
// to a data sink. The path form with offset 0 is the save that the last
// release of a changed body with a working file calls; it replaces the
// file whole, so that a failure or a kill leaves the old image.
#include "io/atomic_file.h"
#include "io/byte_io.h"
#include "io/dir.h"
#include "io/file_data.h"
#include "log/global_log.h"
#include "registry/registry_image.h"
#include "registry/registry_lock.h"
#include "string/error_message.h"

namespace Velk {

namespace {

// The file saves write through a buffer of this size.
constexpr std::uint64_t reg_file_buffer = 0x2000;

// The image is saved; a lock folder beside it that would not go is only
// said, in a Warning: the next save takes it over.
void ReportLeftLockDir(const CAtomicFile& file) noexcept {
  if (file.GetLeftLockDir().empty()) return;
  try {
    LogWarning(stringEx::view("util.registry"),
               CErrorMessage("CFakeRegistry::Save", "failed remove the lock folder")
                   .Detail("folder path", file.GetLeftLockDir())
                   .SysError(file.GetLeftLockError())
                   .Text());
  } catch (...) {  // the save is done all the same
  }
}

}  // namespace

void CFakeRegistry::Save(const stringEx& path, int offset) {
  // The working file is set on the body: a handle still on the shared
  // empty registry gets a body of its own first, the same empty tree.
  IMPL::reg_scope scope(*this, "Save", IMPL::reg_scope::need::write);
  CFakeRegistryBody& body = scope.Body();
  try {
    IMPL::MakeRegFileFolder(path);
    if (offset == 0 && !path.empty()) {
      // A new file beside the old one, synced and renamed over it: the
      // old image stays until the new one is complete on the device. The
      // old file is locked exclusively meanwhile, as the in-place open
      // below locks it.
      CAtomicFile file;
      file.Open(path, 0666, 0);
      {
        CBufferedSeekableSink<CSysFile> sink(file.GetFile(), reg_file_buffer);
        RegCompile(sink, body.values, body.subkeys, body.quota);
        sink.FlushBuffer();
      }
      file.Commit(true);
      ReportLeftLockDir(file);
    } else {
      // An image inside a larger file is written where it lies.
      CSysFile file;
      file.Open(path, 1, 0x240, 2, 0666, 0);
      // A negative offset counts from the end of the file, which is empty
      // now: the seek fails and says so.
      if (offset > 0)
        file.SeekBegin(offset);
      else if (offset < 0)
        file.SeekEnd(offset);
      CBufferedSeekableSink<CSysFile> sink(file, reg_file_buffer);
      RegCompile(sink, body.values, body.subkeys, body.quota);
      sink.Flush();
    }
    body.changed = false;
    if (offset == 0) {
      // `path` may share the working file's buffer; the copy is taken
      // before the working file changes.
      body.working_file = path;
      CDir::ConvToFullPath(body.working_file);
    } else {
      body.working_file = stringEx();
    }
  } catch (const dirExp& failure) {
    CErrorMessage("CFakeRegistry::Save", "failed manipulate file path")
        .Detail("file name", path)
        .Cause(failure)
        .Throw<regExp>(6);
  } catch (const fileExp& failure) {
    CErrorMessage("CFakeRegistry::Save", "failed open file").Detail("file name", path).Cause(failure).Throw<regExp>(6);
  }
}

void CFakeRegistry::Save(CSysFile& file) {
  IMPL::reg_scope scope(*this, "Save");
  CFakeRegistryBody& body = scope.Body();
  // The image is made whole first, then written over the file in one go:
  // a failure while making it (a budget overrun) leaves the file as it was,
  // and one while writing or syncing it puts the old bytes back, so that a
  // file updated in place holds its old image or its new one.
  byteEx image;
  CByteIO io(&image);
  RegCompile(io, body.values, body.subkeys, body.quota);
  try {
    IMPL::OverwriteWhole(file, image.data(), image.length(), "CSysFile::Write");
  } catch (const fileExp& failure) {
    CErrorMessage("CFakeRegistry::Save", "failed open file").Cause(failure).Throw<regExp>(6);
  }
  body.changed = false;
  body.working_file = stringEx();
}

void CFakeRegistry::Save(TDataSink& sink) {
  IMPL::reg_scope scope(*this, "Save");
  CFakeRegistryBody& body = scope.Body();
  RegCompile(sink, body.values, body.subkeys, body.quota);
  // Any input/output failure of the flush is reported, not only a file's:
  // a save never leaves with a bare library failure.
  try {
    sink.Flush();
  } catch (const ioExp& failure) {
    CErrorMessage("CFakeRegistry::Save", "failed writing data sink").Cause(failure).Throw<regExp>(6);
  }
  body.changed = false;
  body.working_file = stringEx();
}

}  // namespace Velk
