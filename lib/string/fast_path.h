// Which fast routes the process has taken. A routine that takes a faster
// route where a condition holds, and has a slower one that gives the same
// result (a vector form, a word at a time, a shortcut, a cached answer),
// marks the route here when it takes it; the tests clear the marks, run the
// routine where the route should serve, and check its mark. So an edit
// that turns a route off, which no result shows, fails a test.
//
// A mark is one bit, set the first time only: from then on it costs a load
// of a word that no core writes and a branch never taken. Marks stand where
// a route is chosen or has done a block of work, never in a per-byte loop.
#pragma once

#include <atomic>
#include <cstdint>

namespace Velk::IMPL {

// The routes, by layer (the layer's file in brackets where the name does
// not tell it).
#define VELK_FAST_PATHS(ROUTE)                                                                                      \
  /* Strings: the needle search and its shapes (needle_search.h), split, numbers. */                               \
  ROUTE(needle_one_element)    /* a one-element needle: memchr, no finder */                                        \
  ROUTE(needle_short_text)     /* a short text searched without preparing the needle */                             \
  ROUTE(needle_short_sse2)     /* ...sixteen or thirty-two starts at a time */                                      \
  ROUTE(needle_pairs_sse2)     /* the rarest pair tested sixteen starts at a time */                                \
  ROUTE(needle_pairs_avx2)     /* ...sixty-four at a time */                                                        \
  ROUTE(needle_fold_pairs)     /* folded pairs, sixteen starts at a time */                                         \
  ROUTE(edge_compare_sse2)     /* a prefix or suffix of 33 to 64 bytes by four vector loads */                     \
  ROUTE(split_one_byte)        /* a one-byte separator split by the byte's masks */                                 \
  ROUTE(split_byte_sse2)       /* ...64 bytes a mask */                                                             \
  ROUTE(number_eight_digits)   /* a decimal parse eight digits a word */                                            \
  ROUTE(number_decimal_in_place) /* decimal digits written in place */                                              \
  ROUTE(number_hex_in_place)   /* hexadecimal digits written in place by one store */                               \
  ROUTE(format_direct)         /* a printf format written without the C library (narrow_format.cpp) */              \
  /* The regex engine. */                                                                                           \
  ROUTE(rx_scan_sse2)          /* the byte scans sixteen bytes a block (rx_byte_scan.h) */                          \
  ROUTE(rx_literal_shape)      /* a literal shape matched without automata */                                       \
  ROUTE(rx_literal_pairs_avx2) /* a literal set found by its pair filter */                                         \
  ROUTE(rx_literal_first_scan) /* a literal set's first bytes scanned for */                                        \
  ROUTE(rx_backref_shape)      /* the back-reference shape matched by comparing text */                             \
  ROUTE(rx_prefilter)          /* the search starts where the prefilter allows */                                   \
  ROUTE(rx_prefilter_literal)  /* a required run absent: no match, no automaton */                                  \
  ROUTE(rx_prefilter_scan)     /* the prefilter's first bytes scanned for */                                        \
  ROUTE(rx_root_first)         /* a match from the text's start by one run of the root */                           \
  ROUTE(rx_path)               /* an automaton's path taken in one step */                                          \
  ROUTE(rx_path_sse2)          /* ...sixteen steps a block */                                                       \
  ROUTE(rx_loop_exits)         /* a set's loop run by a scan for its exits */                                       \
  ROUTE(rx_skip)               /* a search's resting set skipped through */                                         \
  ROUTE(rx_skip_one_exit)      /* ...by memchr for its one way out */                                               \
  ROUTE(rx_ends_memo)          /* the retrying search's ends memo */                                                \
  ROUTE(rx_read_back)          /* a long search or split read back once by reversed automata (rx_reverse.h) */      \
  ROUTE(rx_constraint_passes)  /* constraints moved by the passes, not resolved at once (rx_optimise.cpp) */        \
  ROUTE(rx_no_cycle_search)    /* no constraint inside the automaton: no search for a cycle */                      \
  ROUTE(rx_single_atom)        /* one atom's automata written straight from the main one */                          \
  ROUTE(rx_bare_atom)          /* ...on a bare main automaton */                                                     \
  ROUTE(rx_lone_colour)        /* a lone character or class compiled without an automaton */                         \
  ROUTE(rx_search_from_root)   /* the search automaton made by the root's build */                                  \
  /* Text conversion. */                                                                                            \
  ROUTE(utf8_widen_sse2)       /* ASCII runs widened sixteen bytes a block (utf8_direct.cpp) */                     \
  ROUTE(utf8_widen_avx2)       /* ...thirty-two */                                                                  \
  ROUTE(utf8_narrow_sse2)      /* ASCII runs narrowed eight characters a block */                                   \
  ROUTE(utf8_narrow_avx2)      /* ...sixteen */                                                                     \
  ROUTE(iconv_direct_utf8)     /* a UTF-8 converter's direct path, no call (libiconv_conv.cpp) */                   \
  ROUTE(iconv_table_decode)    /* a single-byte encoding decoded by its table */                                    \
  ROUTE(iconv_table_encode)    /* ...encoded by its table */                                                        \
  ROUTE(iconv_refused_memo)    /* a character the encoder refused, known without a call */                          \
  ROUTE(iconv_fault_memo)      /* a UTF-8 fault the decoder skips whole, known without a call */                     \
  ROUTE(iconv_utf8_faults)     /* short UTF-8 text with faults decoded around them without calls */                  \
  ROUTE(iconv_decode_in_calls) /* text decoded in calls into room for it, not through the chunks */                  \
  ROUTE(iconv_utf8_calls)      /* ...after the direct path's well-formed start, kept */                             \
  ROUTE(iconv_encode_skipping) /* text encoded in calls that skip the faults, not through the chunks */              \
  ROUTE(single_byte_ascii)     /* a table's ASCII runs in vector blocks (single_byte.cpp) */                        \
  ROUTE(utf8_same_encoding)    /* UTF-8 as the system's encoding: text taken as it is (utf8_conversion.cpp) */      \
  ROUTE(thread_conv_known)     /* a thread's converter from its slot, no look at the holder (thread_conv.cpp) */    \
  /* Rows. */                                                                                                       \
  ROUTE(byte_set_words)        /* a set of up to four bytes tested a word or a block at a time (byte_set.h) */      \
  ROUTE(byte_any_sse2)         /* ...sixteen bytes a block */                                                       \
  ROUTE(byte_find_sse2)        /* the first member found sixteen bytes a block */                                   \
  ROUTE(row_direct)            /* a row written straight into room made for it (row_output.h) */                    \
  ROUTE(row_padded_copy)       /* a short padded field copied by one copy of the read-ahead */                      \
  ROUTE(csv_plain_field)       /* a field known plain written without the quoting test (csv_writer.cpp) */          \
  ROUTE(csv_padded_quoted)     /* a short padded quoted field searched and copied whole */                          \
  ROUTE(json_plain_field)      /* a field without escapes written in one go (json_writer.cpp) */                    \
  /* ISXF (isxf_channel.h). */                                                                                      \
  ROUTE(isxf_memory_object)    /* a generic memory object's store moved in place, no Write or Read */               \
  ROUTE(isxf_value_in_room)    /* a value appended into room behind the buffer */                                   \
  /* Files (io/path_walk.cpp). */                                                                                   \
  ROUTE(open_folder_at_once)   /* a path without a link: its folder opened by one call, then the name */            \
  ROUTE(open_in_held_folder)   /* a name in a folder the process holds, opened in that descriptor */                \
  /* The tool's scan (tool/stat_scan.cpp). */                                                                       \
  ROUTE(tool_stamp_sse2)       /* a timestamp's shape sixteen places at a time */                                   \
  ROUTE(tool_level_sse2)       /* a header's level word sixteen bytes at once */                                    \
  ROUTE(tool_blanks_sse2)      /* ...its blanks */                                                                  \
  ROUTE(tool_source_sse2)      /* ...its source's ')' */                                                            \
  ROUTE(tool_plain_header)     /* a header inside a block told by its shape, the pattern spared */                  \
  ROUTE(tool_marker_shape)     /* ...a marker header */                                                             \
  ROUTE(tool_line_undecided)   /* a line outside a block that cannot open one: no header test */                    \
  ROUTE(tool_feed_sse2)        /* a line feed found sixteen bytes at a time */                                      \
  ROUTE(tool_feed_back_sse2)   /* ...the last one before a place */                                                 \
  ROUTE(tool_marker_sse2)      /* the block marker found sixty-four starts at a time */                             \
  ROUTE(tool_marker_avx2)                                                                                           \
  ROUTE(tool_marker_avx512)                                                                                         \
  ROUTE(tool_plain_marker)     /* a marker header told by masks of its first 64 bytes */                            \
  ROUTE(tool_head_masks_sse2)  /* ...those masks */                                                                 \
  ROUTE(tool_head_masks_avx2)                                                                                       \
  ROUTE(tool_head_masks_avx512)                                                                                     \
  ROUTE(tool_line_ends_sse2)   /* a block's line ends from masks of 64-byte pieces */                               \
  ROUTE(tool_line_ends_avx2)                                                                                        \
  ROUTE(tool_line_ends_avx512)                                                                                      \
  ROUTE(tool_columns_sse2)     /* a block's columns cut from masks of its lines */                                  \
  ROUTE(tool_columns_avx2)                                                                                          \
  ROUTE(tool_column_keys)      /* ...a column's start kept from the row before */                                   \
  ROUTE(tool_whole_block)      /* a block's row written from its masks */                                           \
  ROUTE(tool_padded_row)       /* ...as padded fields */                                                            \
  ROUTE(tool_total_words)      /* the p2p column summed two words of eight digits */                                \
  ROUTE(tool_stamp_columns)    /* a row's date and time cut at the timestamp's fixed places */                      \
  ROUTE(tool_scan_threads)     /* a portion of the logs scanned on a thread of the scan's own */

enum class FAST_PATH : unsigned {
#define VELK_FAST_PATH_ENUMERATOR(name) name,
  VELK_FAST_PATHS(VELK_FAST_PATH_ENUMERATOR)
#undef VELK_FAST_PATH_ENUMERATOR
      count
};

inline constexpr unsigned fast_path_count = static_cast<unsigned>(FAST_PATH::count);

namespace fast_path_state {
inline std::atomic<std::uint64_t> taken[(fast_path_count + 63) / 64] = {};
}  // namespace fast_path_state

// Marks the route taken.
[[gnu::always_inline]] inline void MarkFastPath(FAST_PATH path) noexcept {
  const auto i = static_cast<unsigned>(path);
  std::atomic<std::uint64_t>& word = fast_path_state::taken[i / 64];
  const std::uint64_t bit = std::uint64_t{1} << (i % 64);
  if (__builtin_expect((word.load(std::memory_order_relaxed) & bit) == 0, 0))
    word.fetch_or(bit, std::memory_order_relaxed);
}

// --- For tests ---------------------------------------------------------------
// Forgets every mark (of every thread).
inline void ClearFastPaths() noexcept {
  for (std::atomic<std::uint64_t>& word : fast_path_state::taken) word.store(0, std::memory_order_relaxed);
}

inline bool FastPathTaken(FAST_PATH path) noexcept {
  const auto i = static_cast<unsigned>(path);
  return (fast_path_state::taken[i / 64].load(std::memory_order_relaxed) >> (i % 64) & 1) != 0;
}

// The route's name, as the list spells it.
inline const char* FastPathName(FAST_PATH path) noexcept {
  static constexpr const char* names[] = {
#define VELK_FAST_PATH_NAME(name) #name,
      VELK_FAST_PATHS(VELK_FAST_PATH_NAME)
#undef VELK_FAST_PATH_NAME
  };
  const auto i = static_cast<unsigned>(path);
  return i < fast_path_count ? names[i] : "?";
}

}  // namespace Velk::IMPL
