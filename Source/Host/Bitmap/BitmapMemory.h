// How libkelbitmap takes and gives back the memory of large pixel blocks:
// process-wide settings for a program that works on one large image at a
// time with CPUs to spare (defringe's workers). The defaults start no thread.
#ifndef KEL_BITMAP_MEMORY_H
#define KEL_BITMAP_MEMORY_H

#include <cstddef>

namespace kel {

// Threads that make the page tables of one large new block (its pages are
// zeroed and mapped before the block is handed out); 1, the default, makes
// them on the calling thread.
void SetPopulateThreads(unsigned threads);
unsigned PopulateThreads();

// With true, large blocks are given back to the system on a thread of their
// own, so that the caller does not wait for their pages to be freed; a new
// large block waits until those given back before it are gone, so that the
// memory in use never holds both. Default false. For a process whose
// children, if any, exec at once: a forked child has no releasing thread.
void SetBackgroundRelease(bool enabled);

// Makes the page tables of size bytes at data (page-aligned) on up to
// PopulateThreads() threads, zero-filled as fresh anonymous memory is, for
// writing. A hint: what it cannot do is left to the first touch.
void PopulateForWriting(void* data, size_t size);

} // namespace kel

#endif // KEL_BITMAP_MEMORY_H
