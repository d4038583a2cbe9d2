// What a recording's files on disk say about its state, read without changing them: a finalised data
// file, a data file that holds no sample yet. Called by the file writer on its caller's thread.
#pragma once

#include <string>

#include "Mp4Writer/Mp4Writer.h"

namespace brevant {

// The data file is complete: our head with its "mdat" size set, and a "moov" box right after the
// "mdat" box that reaches exactly to the end of the file, its children lying inside it.
bool IsFinalisedDataFile(const std::string& path);
// The data file exists and holds no sample: it is empty or a part of our 48-byte head.
bool DataFileHoldsNoSample(const std::string& path);
// Removes `.metadata`, `.mediatypes` and `.mediatypes.temp`; true when one of them was there.
bool RemoveSideFiles(const CMp4FileNames& fileNames);

}  // namespace brevant
