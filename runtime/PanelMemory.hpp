#pragma once

#include <cstddef>
#include <memory>

namespace tessaril::runtime {

// Memory for weights laid out again once and read on every product (a layer's kept panels), handed
// out from regions on 2 MB pages where the system grants them. Rows streamed from memory on small
// pages cost a page walk every 4 KB, and the cores' prefetchers stop at each page's end; many
// layers' panels share a region, so a small layer costs no 2 MB page of its own.
//
// Thread-safe. A buffer stays valid while its handle (or a copy) lives; a region is given back to
// the system once no buffer of it is left. Pages are only touched by the buffers' users.
std::shared_ptr<char> allocatePanelMemory(size_t bytes);

}  // namespace tessaril::runtime
