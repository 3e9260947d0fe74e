#pragma once
// Treatment records on their way to the treatment log. A batch's records are held
// in memory until the batch ends, so a process killed in the middle of a batch would
// lose the record of every treatment already carried out. Each treatment therefore
// gets a small journal file in the log folder ("LastTreat_<process>_<n>.jnl") before
// it is carried out, synced to disk, and the outcome is added once it is known; the
// file goes when its record is in a saved treatment log that was handed on or
// cached (a "mark" file of the same name form names that log). The next start writes what a
// killed process left into the log and hands it to the update service, one log per
// killed process, so the batch stays one batch.
//
// A journal file holds checked frames (32-bit length, bytes, CRC-32 of the bytes): a
// "begin" frame with the record in the treatment log's own layout and, for a
// quarantine, the path of the item record the engine is to write; then an "end"
// frame with the treatment type carried out. A mark holds a "mark" frame (the log,
// its entries, exclusions not yet written) and, once the log was handed on, a
// "handed" frame. A torn frame reads as absent.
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

// The item record paths of quarantines that other processes began and left without
// an outcome: the process was cut short somewhere in the quarantine.
std::vector<CString> UnfinishedQuarantines();

// How a saved batch's log went on.
enum class HandOff { Sent, Cached, Kept };

// Hands a saved batch's log to the update service. Before the hand-off a synced mark
// names the log and the batch's entries, so that a kill from then on has the next
// start hand that very log on once, instead of writing the batch again beside an
// orphan copy. Once the log was sent or cached the entries and the mark go; a log
// that could be neither sent nor cached (Kept) keeps them for the next start.
// `pendingNames` are the batch's exclusions that could not be written to the user's
// list yet: the mark keeps them (the next start applies them) and is given back in
// `nameMark` for DropMark once they are written.
HandOff HandOn(const CString& copyPath, const std::vector<CString>& entries,
               const std::vector<CString>& pendingNames, CString* nameMark);
// The exclusions a mark kept were written: it goes, unless its log is still owed.
void DropMark(const CString& mark);

// At start: what other processes left. A marked batch's log is handed on once (not
// again when the mark says it was); unmarked entries become one treatment log per
// process (in the order they were made), saved and handed on the same way. The
// malware names of exclusions among them, and those marks kept, are added to the
// user's exclusion list first; what holds them stays when that fails. True when
// names were added.
bool Recover();

// Tests: called at every step of a record's way to the log (an entry or outcome
// written, a treatment carried out, a log saved, a mark written, a log handed on, an
// entry dropped), so a test can
// kill the process there. Set while no treatment runs.
void SetStepHookForTests(std::function<void()> hook);

}  // namespace TreatmentJournal

// A carried-out treatment and its journal entry, until a saved treatment log holds it.
struct JournaledTreatment {
  TreatmentRecord record;
  CString entry;
};

// Saves the records as one treatment log; on success empties the batch and gives the
// dated copy's path and the records' journal entries, which the caller hands on with
// TreatmentJournal::HandOn. False (the batch kept, "Error!! : Treat log save NG"
// logged) when the log could not be saved.
bool SaveTreatmentBatch(std::vector<JournaledTreatment>& batch, CString& copyPath, std::vector<CString>& entries);
