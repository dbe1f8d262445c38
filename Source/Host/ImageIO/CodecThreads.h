// The threads that the encoders of this process may use for one image. The
// default, 1, keeps every codec on the calling thread; a program that runs
// one image at a time on a machine of many CPUs (defringe's workers) gives
// them the CPUs its other processes leave idle.
#ifndef KEL_IMAGE_IO_CODEC_THREADS_H
#define KEL_IMAGE_IO_CODEC_THREADS_H

namespace kel {
namespace imageio {

void SetCodecThreads(unsigned threads);
unsigned CodecThreads();

// Whether other processes share the CPUs with this one's codec threads,
// doing the same work (defringe's workers of a batch): a way of coding on
// threads that takes much more CPU time in all than one thread does is then
// left out where it gains little, on two threads. Default false.
void SetCodecThreadsShared(bool shared);
bool CodecThreadsShared();

} // namespace imageio
} // namespace kel

#endif // KEL_IMAGE_IO_CODEC_THREADS_H
