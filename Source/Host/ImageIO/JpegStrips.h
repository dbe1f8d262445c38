// How the JPEG writer cuts an image into strips that separate compressors
// code at once (see WriteJpeg): each strip is a restart interval of the
// file. By default the strips follow the image's size alone (a small image
// is one strip, with no restart markers), so that the file does not depend
// on the threads; tests ask for a strip height of their own.
#ifndef KEL_IMAGE_IO_JPEG_STRIPS_H
#define KEL_IMAGE_IO_JPEG_STRIPS_H

namespace kel {
namespace imageio {

// Rows of each strip (rounded up to whole MCU rows), even on one thread;
// 0: the default.
void SetJpegStripRows(unsigned rows);

// Large sequential files are read in bands on the codec threads (see
// ReadJpeg): the bands of the last JPEG load on this thread, 1 when one
// decoder read it.
unsigned JpegBandsOfLastLoad();

// How the bands of the last JPEG load on this thread were cut: at restart
// markers, by decoders that skip the rows above, or at places found by one
// pass over the coded data (see ReadJpegIndexedBands).
enum EJpegBandWay { eJpegOneDecoder, eJpegBandsAtRestarts, eJpegBandsSkipping, eJpegBandsIndexed };
EJpegBandWay JpegBandWayOfLastLoad();

} // namespace imageio
} // namespace kel

#endif // KEL_IMAGE_IO_JPEG_STRIPS_H
