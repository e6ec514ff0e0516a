// Counts one byte value in a file read as a text stream.
#pragma once

#include <cstddef>
#include <cstdint>

// The count, or -1 when the file cannot be opened or read; file_name (a
// buffer of name_size bytes) then holds the error text for the client in
// place of the name.
int64_t count_symbol(char *file_name, size_t name_size, uint8_t symbol);
