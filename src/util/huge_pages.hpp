#pragma once
// A hint for buffers of many megabytes that are about to be filled: filling
// them in huge pages takes a few page faults instead of one per 4 KiB, which
// on virtual machines costs more than the work that fills them. Only a hint;
// nothing depends on whether the system takes it.

#include <cstddef>

namespace zelvo::util {

// Asks for huge pages for the 2 MiB-aligned part of [data, data + size)
// that has not been touched yet. Buffers under 4 MiB are left alone.
void advise_huge_pages(void* data, std::size_t size);

}  // namespace zelvo::util
