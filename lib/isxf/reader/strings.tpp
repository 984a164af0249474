// CISXFReader members: strings, wide strings, blobs and skipping (see
// strings.inc). Included at the end of isxf_reader.h.
#pragma once

namespace Velk {

template <class Channel>
inline std::uint32_t CISXFReader<Channel>::_GetLength() {
  unsigned char prefix[isxf_length_size];
  this->_CheckBound(sizeof prefix);
  channel::Take(*this->io, prefix, sizeof prefix);
  return IMPL::isxf_load_u32(prefix);
}

template <class Channel>
inline void CISXFReader<Channel>::_PassOver(std::uint32_t length) {
  this->_CheckBound(length);
  _Skip(length);
}

// --- Into a caller's buffer -----------------------------------------------------------

template <class Channel>
inline std::size_t CISXFReader<Channel>::GetString(char* buffer, std::uint32_t size) {
  if (!_GetAndVerifyType(ISXF_STRING)) {
    if (buffer && size) buffer[0] = 0;
    return 0;
  }
  const std::uint32_t length = _GetLength();
  if (!buffer) {
    _PassOver(length);
    return 0;
  }
  if (size <= length) IMPL::isxf_buffer_too_small("CISXFReader::GetString", length, size);
  this->_CheckBound(length);
  buffer[length] = 0;
  channel::Take(*this->io, buffer, length);
  return length;
}

template <class Channel>
inline std::size_t CISXFReader<Channel>::GetWString(wchar_t* buffer, std::uint32_t size) {
  if (!_GetAndVerifyType(ISXF_WSTRING)) {
    if (buffer && size) buffer[0] = 0;
    return 0;
  }
  const std::uint32_t length = _GetLength();
  if (!buffer) {
    _PassOver(length);
    return 0;
  }
  const std::uint64_t supplied = std::uint64_t{size} * sizeof(wchar_t);
  if (supplied <= length) IMPL::isxf_buffer_too_small("CISXFReader::GetWString", length, supplied);
  this->_CheckBound(length);
  const std::size_t units = length / sizeof(wchar_t);
  buffer[units] = 0;
  channel::Take(*this->io, buffer, units * sizeof(wchar_t));
  if (const std::size_t over = length % sizeof(wchar_t)) _Skip(static_cast<std::uint32_t>(over));
  return units;
}

template <class Channel>
inline std::size_t CISXFReader<Channel>::GetBlob(unsigned char* buffer, std::uint32_t size) {
  if (!_GetAndVerifyType(ISXF_BLOB)) return 0;
  const std::uint32_t length = _GetLength();
  if (!buffer) {
    _PassOver(length);
    return 0;
  }
  if (size < length) IMPL::isxf_buffer_too_small("CISXFReader::GetBlob", length, size);
  this->_CheckBound(length);
  channel::Take(*this->io, buffer, length);
  return length;
}

// --- Owned results ------------------------------------------------------------------------

template <class Channel>
template <class T>
inline void CISXFReader<Channel>::_ReserveOwned(basic_buffer<T>& out, std::size_t units) {
  if constexpr (basic_buffer<T>::is_text) {
    out.reserve_text_discard(units);
  } else {
    out.set_length(0);
    out.reserve_discard(units);
  }
}

template <class Channel>
template <class T>
inline void CISXFReader<Channel>::_EndOwned(basic_buffer<T>& out, std::size_t units) {
  if constexpr (basic_buffer<T>::is_text)
    out.set_length_terminated(units);
  else
    out.set_length(units);
}

template <class Channel>
template <class T>
inline void CISXFReader<Channel>::_CopyOwned(basic_buffer<T>& out, const unsigned char* from, std::uint32_t length) {
  const std::size_t units = length / sizeof(T);
  _ReserveOwned(out, units);
  if (units) std::memcpy(out.data(), from, units * sizeof(T));
  _EndOwned(out, units);
}

template <class Channel>
template <class T>
inline void CISXFReader<Channel>::_TakeOwned(basic_buffer<T>& out, std::uint32_t length) {
  if constexpr (on_memory) {
    // The buffer's length was checked by the take: the one reservation is
    // no larger than what is there.
    _CopyOwned(out, channel::Take(*this->io, length), length);
  } else {
    // Nothing bounds a source's length field: the storage grows with what
    // arrives, doubling from 1 MiB, one take per chunk.
    constexpr std::size_t first_chunk = std::size_t{1} << 20;
    const std::size_t units = length / sizeof(T);
    const std::size_t whole = units * sizeof(T);
    try {
      std::size_t have = 0, want = std::min(whole, first_chunk);
      _ReserveOwned(out, want / sizeof(T));
      while (have < whole) {
        channel::Take(*this->io, reinterpret_cast<unsigned char*>(out.data()) + have, want - have);
        have = want;
        out.set_length(have / sizeof(T));
        if (have == whole) break;
        want = std::min(whole, 2 * have);
        if constexpr (basic_buffer<T>::is_text)
          out.reserve_text_exact(want / sizeof(T));
        else
          out.reserve_exact(want);
      }
      if (length > whole) _Skip(static_cast<std::uint32_t>(length - whole));
    } catch (...) {
      _EndOwned(out, 0);
      throw;
    }
    _EndOwned(out, units);
  }
}

template <class Channel>
template <class T>
inline bool CISXFReader<Channel>::_GetOwnedInPlace(ISXFType tag, basic_buffer<T>& out) {
  CByteIO* io;
  std::uint32_t length;
  const unsigned char* from = _TakeHeadInPlace(tag, length, io);
  if (!from) return false;
  // Nothing is ever written through a borrowed view.
  if (out.is_view()) basic_buffer<T>().swap(out);
  if constexpr (on_memory) {
    // Taken first, as the steps take it.
    _TakeInPlace(*io, length);
    _CopyOwned(out, from, length);
  } else {
    // A source's payload stays unread when there is no room for it.
    try {
      _CopyOwned(out, from, length);
    } catch (...) {
      _EndOwned(out, 0);
      throw;
    }
    _TakeInPlace(*io, length);
  }
  return true;
}

template <class Channel>
template <class T>
inline basic_buffer<T> CISXFReader<Channel>::_GetOwned(ISXFType tag) {
  basic_buffer<T> result;
  if (_GetOwnedInPlace(tag, result)) return result;
  if (!_GetAndVerifyType(tag)) return basic_buffer<T>::global_empty();
  const std::uint32_t length = _GetLength();
  this->_CheckBound(length);
  _TakeOwned(result, length);
  return result;
}

template <class Channel>
template <class T>
inline void CISXFReader<Channel>::_GetOwned(ISXFType tag, basic_buffer<T>& target) {
  if (_GetOwnedInPlace(tag, target)) return;
  if (!_GetAndVerifyType(tag)) {
    target.clear();
    return;
  }
  const std::uint32_t length = _GetLength();
  this->_CheckBound(length);
  // Nothing is ever written through a borrowed view.
  if (target.is_view()) basic_buffer<T>().swap(target);
  _TakeOwned(target, length);
}

template <class Channel>
inline stringEx CISXFReader<Channel>::GetString() {
  return _GetOwned<char>(ISXF_STRING);
}
template <class Channel>
inline void CISXFReader<Channel>::GetString(stringEx& target) {
  _GetOwned(ISXF_STRING, target);
}
template <class Channel>
inline wstringEx CISXFReader<Channel>::GetWString() {
  return _GetOwned<wchar_t>(ISXF_WSTRING);
}
template <class Channel>
inline void CISXFReader<Channel>::GetWString(wstringEx& target) {
  _GetOwned(ISXF_WSTRING, target);
}
template <class Channel>
inline byteEx CISXFReader<Channel>::GetBlob() {
  return _GetOwned<unsigned char>(ISXF_BLOB);
}
template <class Channel>
inline void CISXFReader<Channel>::GetBlob(byteEx& target) {
  _GetOwned(ISXF_BLOB, target);
}

// --- Borrowed views -------------------------------------------------------------------------

template <class Channel>
inline const unsigned char* CISXFReader<Channel>::_TakeHeadInPlace(ISXFType tag, std::uint32_t& length,
                                                                   CByteIO*& io) {
  constexpr std::size_t head = 1 + isxf_length_size;
  const unsigned char* at = _InPlace(head, io);
  if (!at || at[0] != tag) return nullptr;
  const std::uint32_t n = IMPL::isxf_load_u32(at + 1);
  // _InPlace found the head in the budget and the store; the payload too?
  const std::uint64_t stored = io->buffer->length() - io->position - head;
  if (stored < n || (this->bound != isxf_unbounded && static_cast<std::uint64_t>(this->bound) - head < n))
    return nullptr;
  _TakeInPlace(*io, head);
  length = n;
  return at + head;
}

template <class Channel>
template <class T>
inline basic_buffer<T> CISXFReader<Channel>::_GetView(ISXFType tag) {
  CByteIO* io;
  std::uint32_t n;
  if (const unsigned char* at = _TakeHeadInPlace(tag, n, io)) {
    _TakeInPlace(*io, n);
    return basic_buffer<T>::view(reinterpret_cast<const T*>(at), n);
  }
  if (!_GetAndVerifyType(tag)) return basic_buffer<T>::global_empty();
  const std::uint32_t length = _GetLength();
  this->_CheckBound(length);
  const unsigned char* at = channel::Take(*this->io, length);
  return basic_buffer<T>::view(reinterpret_cast<const T*>(at), length);
}

template <class Channel>
inline stringEx CISXFReader<Channel>::GetStringView()
  requires std::is_same_v<Channel, CByteIO>
{
  return _GetView<char>(ISXF_STRING);
}
template <class Channel>
inline void CISXFReader<Channel>::GetStringView(stringEx& target)
  requires std::is_same_v<Channel, CByteIO>
{
  _GetView<char>(ISXF_STRING).swap(target);
}
template <class Channel>
inline byteEx CISXFReader<Channel>::GetBlobView()
  requires std::is_same_v<Channel, CByteIO>
{
  return _GetView<unsigned char>(ISXF_BLOB);
}
template <class Channel>
inline void CISXFReader<Channel>::GetBlobView(byteEx& target)
  requires std::is_same_v<Channel, CByteIO>
{
  _GetView<unsigned char>(ISXF_BLOB).swap(target);
}

// --- Skipping ---------------------------------------------------------------------------------

template <class Channel>
inline void CISXFReader<Channel>::IgnoreNext() {
  const int tag = PeekType();
  const IMPL::isxf_tag_info& info = ISXFTagInfo(static_cast<unsigned>(tag));
  if (info.kind == ISXFClass::undefined) [[unlikely]]
    IMPL::isxf_unknown_type(tag);
  peeked_type = -1;
  if (info.counted)
    _PassOver(_GetLength());
  else if (info.width)
    _PassOver(info.width);
}

}  // namespace Velk
