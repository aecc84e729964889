// The requester's receipt of the archive a log manager transfers after its
// answer: the transfer record is read, the file stored in a folder of the
// requester's choosing under its plain name (never where the sender says),
// then listed and extracted (archive_extract.h); an archive already on disk
// is listed and extracted the same way. Prints what it did on stdout;
// failures on stderr. Main thread.
#pragma once

#include <string>

class CTxNetwork;

namespace requester {

// Receives (or, with refuse, refuses) the next file of session into into,
// lists it and, when extract is not empty, extracts it there. False when
// no file came within waitSecs, it was refused, or a step failed.
bool ReceiveArchive(CTxNetwork& session, const std::string& into, const std::string& extract,
                    bool refuse, int waitSecs);

// Lists the 7z archive at path ("entry <kind> <name>" lines; every entry's
// data read, so a damaged archive fails) and, when extract is not empty,
// extracts it there ("extracted <count>"). False when a step failed.
bool ReportArchive(const std::string& path, const std::string& extract);

}  // namespace requester
