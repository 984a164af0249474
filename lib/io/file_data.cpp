// The generic data objects over a file, built once for the whole library.
#include "io/file_data.h"

namespace Velk {

template class CGenericSeekableSource<CSysFile>;
template class CGenericSeekableSink<CSysFile>;
template class CGenericSeekableSynth<CSysFile>;

}  // namespace Velk
