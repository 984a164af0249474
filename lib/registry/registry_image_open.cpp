// Opening a registry from a file named by a path, from an open file and
// from a data source: the stream forms of RegParse and their entry points.
#include <fcntl.h>

#include <algorithm>

#include "io/dir.h"
#include "io/path_walk.h"
#include "registry/registry_image.h"
#include "registry/registry_lock.h"
#include "string/error_message.h"

namespace Velk {

namespace {

// Files are read through a buffer of at most this size.
constexpr std::int64_t reg_file_buffer = 0x2000;
// The budget of a source that cannot tell its size.
constexpr std::int64_t reg_stream_budget = 0x40000000;

template <class Channel>
void ParseStream(Channel& source, std::int64_t size, reg_value_map& values, reg_subkey_map& subkeys) {
  if (size != isxf_unbounded && size < 2) ThrowFixed<regExp>(3, "RegParse - invalid header size");
  try {
    // A mark cut short is a read failure of the channel, not garbage.
    unsigned char bytes[2];
    IMPL::isxf_channel<Channel>::Take(source, bytes, sizeof bytes);
    const std::uint16_t mark = static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
    const std::int64_t bound = size == isxf_unbounded ? isxf_unbounded : size - 2;
    stringEx utf8;
    wstringEx wide;
    if (mark == reg_image_mark_r3) {
      CISXFReader<Channel> reader(&source, bound);
      RegParseValues_r3(reader, values, utf8, wide);
      RegParseSubkeys_r3(reader, subkeys, utf8, wide);
    } else if (mark == reg_image_mark_r2 || mark == reg_image_mark_r1) {
      IMPL::RegParseBody_r1r2(source, bound, mark == reg_image_mark_r1, values, subkeys, utf8, wide, 0);
    } else {
      ThrowFixed<regExp>(3, "RegParse - invalid header mark");
    }
  } catch (const ioExp& failure) {
    CErrorMessage("RegParse", "io failed when trying parsing fake registry").Cause(failure).Throw<regExp>(5);
  }
}

// The handle's lock for the whole call, and a new empty body first.
CFakeRegistryBody& PrepareOpen(CFakeRegistry& handle) {
  handle._PrepareWrite();
  return *IMPL::reg_internals::Body(handle);
}

void ParseFile(CSysFile& file, std::int64_t budget, CFakeRegistryBody& body) {
  CBufferedSeekableSource<CSysFile> source(file, static_cast<std::uint64_t>(std::min(budget, reg_file_buffer)));
  RegParse(source, budget, body.values, body.subkeys);
}

}  // namespace

void RegParse(CBufferedSeekableSource<CSysFile>& source, std::int64_t size, reg_value_map& values,
              reg_subkey_map& subkeys) {
  ParseStream(source, size, values, subkeys);
}

void RegParse(TDataSource& source, std::int64_t size, reg_value_map& values, reg_subkey_map& subkeys) {
  ParseStream(source, size, values, subkeys);
}

void IMPL::MakeRegFileFolder(const stringEx& path) {
  if (path.empty()) return;
  stringEx folder(path);
  CDir::GetPathDir(folder);
  if (!CDir::IsDirExist(folder)) CDir::MakeDir(folder, true);
}

void CFakeRegistry::Open(const stringEx& path, std::int64_t position) {
  IMPL::reg_scope scope(*this);
  CFakeRegistryBody& body = PrepareOpen(*this);
  try {
    IMPL::MakeRegFileFolder(path);
    CSysFile file;
    // Never waits for a FIFO's writer (a FIFO then fails: it has no size);
    // a link is followed as the save follows one.
    IMPL::OpenWalked(file, path, false, O_RDONLY, O_CREAT, 1, 0666, 16);
    std::int64_t budget;
    if (position != 0) {
      body.working_file = stringEx();
      if (position > 0) {
        file.SeekBegin(position);
        budget = file.GetSize() - position;
      } else {
        file.SeekEnd(position);
        budget = -position;
      }
    } else {
      body.working_file = path;
      CDir::ConvToFullPath(body.working_file);
      budget = file.GetSize();
    }
    if (budget <= 0) return;
    ParseFile(file, budget, body);
  } catch (const dirExp& failure) {
    CErrorMessage("CFakeRegistry::Open", "unable to create the path folder")
        .Detail("file name", path)
        .Cause(failure)
        .Throw<regExp>(5);
  } catch (const ioExp& failure) {
    CErrorMessage("CFakeRegistry::Open", "failed open file").Detail("file name", path).Cause(failure).Throw<regExp>(5);
  }
}

void CFakeRegistry::OpenFromSysConfigDir(const stringEx& name) {
  stringEx path = CDir::GetSysConfigDir();
  path.append(name);
  Open(path, 0);
}

void CFakeRegistry::OpenFromHomeDir(const stringEx& name) {
  stringEx path = CDir::GetHomeDir();
  path.append(name);
  Open(path, 0);
}

void CFakeRegistry::Open(CSysFile& file) {
  IMPL::reg_scope scope(*this);
  CFakeRegistryBody& body = PrepareOpen(*this);
  try {
    const std::int64_t position = file.GetCurrentPos();
    const std::int64_t budget = file.GetSize() - position;
    if (budget <= 0) return;
    ParseFile(file, budget, body);
  } catch (const ioExp& failure) {
    CErrorMessage("CFakeRegistry::Open", "failed open file").Cause(failure).Throw<regExp>(5);
  }
}

void CFakeRegistry::Open(TDataSource& source, const std::int64_t& budget) {
  IMPL::reg_scope scope(*this);
  CFakeRegistryBody& body = PrepareOpen(*this);
  if (budget != isxf_unbounded && budget <= 0) return;
  RegParse(source, budget, body.values, body.subkeys);
}

void CFakeRegistry::Open(TDataSource& source) {
  IMPL::reg_scope scope(*this);
  CFakeRegistryBody& body = PrepareOpen(*this);
  std::int64_t budget = reg_stream_budget;
  try {
    if (auto* seekable = dynamic_cast<TSeekableSource*>(&source)) {
      budget = seekable->GetSize() - seekable->GetCurrentPos();
      if (budget <= 0) return;
    } else if (source.IsEof()) {
      return;
    }
  } catch (const ioExp& failure) {
    CErrorMessage("CFakeRegistry::Open", "failed reading data source").Cause(failure).Throw<regExp>(5);
  }
  RegParse(source, budget, body.values, body.subkeys);
}

}  // namespace Velk
