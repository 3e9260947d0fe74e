#pragma once
// Treatment records on their way to the treatment log. A batch's records are held
// in memory until the batch ends, so a process killed in the middle of a batch would
// lose the record of every treatment already carried out. Each treatment therefore
// gets a small journal file in the log folder ("LastTreat_<process>_<n>.jnl") before
// it is carried out, synced to disk, and the outcome is added once it is known; the
// file goes when its record is in a saved treatment log. The next start writes what a
// killed process left into the log and hands it to the update service, one log per
// killed process, so the batch stays one batch.
//
// A journal file holds checked frames (32-bit length, bytes, CRC-32 of the bytes): a
// "begin" frame with the record in the treatment log's own layout and, for a
// quarantine, the path of the item record the engine is to write; then an "end"
// frame with the treatment type carried out. A torn frame reads as absent.
#include <functional>
#include <vector>

#include "protection/DetectionRecord.h"

namespace TreatmentJournal {

// Before a treatment is carried out: its record (result = the treatment chosen) and,
// for a quarantine or a restore, the item record's full path. The entry's name, empty when the
// file could not be written (the treatment then goes on: the record is still held
// in memory, only its protection against a kill is missing).
CString Begin(const TreatmentRecord& record, const CString& aqiPath = CString());
// The treatment type carried out (a failed quarantine is recorded as log only).
void End(const CString& entry, int32_t result);
// The entries' records are in a saved treatment log: their files go.
void Drop(const std::vector<CString>& entries);

// What an entry left by a killed process says was done: the outcome when it was
// written; else, for a quarantine, quarantine when the engine wrote the item record
// (also one waiting for a restart, "~") and log only when it did not; for a restore
// begun with its item record's path, the restore when the item is no longer in the
// quarantine folder; else the treatment chosen. False when the file holds no whole
// begin frame, or for a restore whose item is still there (nothing was done).
bool Read(const CString& entry, TreatmentRecord& out);

// At start: the entries of other processes, one treatment log per process (in the
// order they were made), saved and handed to the update service; their files go
// once the log is saved. The malware names of exclusions among them are added to
// the user's exclusion list. True when names were added.
bool Recover();

// Tests: called at every step of a record's way to the log (an entry or outcome
// written, a treatment carried out, a log saved, an entry dropped), so a test can
// kill the process there. Set while no treatment runs.
void SetStepHookForTests(std::function<void()> hook);

}  // namespace TreatmentJournal

// A carried-out treatment and its journal entry, until a saved treatment log holds it.
struct JournaledTreatment {
  TreatmentRecord record;
  CString entry;
};

// Saves the records as one treatment log; on success empties the batch and gives the
// dated copy's path and the records' journal entries, which the caller drops
// (TreatmentJournal::Drop) once the copy is handed on: killed before that, the next
// start writes and hands on the batch again rather than not at all. False (the batch
// kept, "Error!! : Treat log save NG" logged) when the log could not be saved.
bool SaveTreatmentBatch(std::vector<JournaledTreatment>& batch, CString& copyPath, std::vector<CString>& entries);
