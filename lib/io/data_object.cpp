// The interfaces' own answers, defined here once so that each interface's
// virtual table and type information live in this unit; WriteAll and
// ReadAll.
#include "io/data_object.h"

namespace Velk {

IDataObject::~IDataObject() noexcept(false) = default;
const char* IDataObject::GetTypeName() const { return "Unknown Data Object"; }
bool IDataObject::GetMemBuffer(byteEx&) const { return false; }

ISeekableObj::~ISeekableObj() noexcept(false) = default;

const char* TDataSource::GetTypeName() const { return "Unknown Data Source"; }
const char* TDataSink::GetTypeName() const { return "Unknown Data Sink"; }
const char* TSeekableSource::GetTypeName() const { return "Unknown Seekable Data Source"; }
const char* TSeekableSink::GetTypeName() const { return "Unknown Seekable Data Sink"; }
const char* TSeekableSynth::GetTypeName() const { return "Unknown Seekable Data Synth"; }
bool TSeekableSynth::GetMemBuffer(byteEx&) const { return false; }

std::size_t WriteAll(TDataSink& sink, const void* src, std::size_t n) {
  return IMPL::WriteLoop(src, n, [&sink](const void* p, std::size_t k) { return sink.Write(p, k); });
}

std::size_t ReadAll(TDataSource& source, void* dst, std::size_t n) {
  return IMPL::ReadLoop(dst, n, [&source](void* p, std::size_t k) { return source.Read(p, k); });
}

}  // namespace Velk
