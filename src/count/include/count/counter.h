// Counts one byte value in a file read as a text stream.
#pragma once

#include "util/cstring_view.h"
#include "util/function_ref.h"

#include <cstdint>

// abandoned: nobody waits for the count any more; it was cut short.
enum class count_failure { none, cannot_open, cannot_read, abandoned };

struct count_result {
    uint64_t count;
    count_failure failure;
    // For cannot_read when the file could not be opened for want of
    // descriptors or memory: the system's error code; else 0.
    int error = 0;
};

// Files below this size are small: a count reads one in a single block on
// its thread's stack (small enough for a client thread's), and soon has it
// counted.
constexpr int64_t small_file_size = 16 * 1024;

// Asked about every tenth of a second while a count goes on: false when
// nobody waits for it any more.
using count_watch = function_ref<bool()>;

// Opens path, a regular file, and counts symbol in what a text-mode stream
// delivers. A read that fails part-way gives cannot_read, and a count that
// nobody waits for any more gives abandoned: never the count of part of the
// file. A file that cannot be opened for want of descriptors or memory is
// cannot_read too, with the error: it may well be there.
count_result count_symbol(cstring_view path, uint8_t symbol, count_watch watch);
