// The row operations of the three list-manager tables: the time schedule of
// preset loads, the other networks of RDS (EON) and the codec stream
// destinations. Each row is a set of ordinary settings whose identifiers are a
// base identifier plus the row number; the operations find them in the Model
// by identifier. A row outside the table's row sets is ignored, so a row number
// can never reach the identifiers of another table.
#pragma once

#include <cstdint>

class Model;
class ListManagerWidget;

// What the row operations need of the running instance beyond the Model. The
// instance implements it next to ModelHost (found with a cast from the Model's
// host); without it these steps are skipped.
class ListRowHost {
public:
    virtual ~ListRowHost() = default;
    // The parameter set's current schedule entry (-1 none), or null.
    virtual int32_t* CurrentScheduleEntry() { return nullptr; }
    // The codec output's copy of the destination slots (NimbrelOutput).
    virtual void ClearTargetSlot(int32_t /*row*/) {}
    virtual void CopyTargetSlot(int32_t /*from*/, int32_t /*to*/) {}
};

// Row sets of the three tables.
constexpr int32_t kScheduleRowSets = 50;
constexpr int32_t kEonRowSets = 12;
constexpr int32_t kTargetRowSets = 100;
// Destination rows from this one on have no multicast TTL setting.
constexpr int32_t kTargetTtlRows = 30;

// Time schedule: clear empties time and file texts and zeroes the test switch
// and the active display; copy moves the ParSet's current entry with the row.
void clear_schedule_row(Model& model, int32_t view, int32_t row);
void copy_schedule_row(Model& model, int32_t from, int32_t to);
void show_schedule_row(Model& model, int32_t row, bool visible);

// Other networks: clear returns all 13 settings to their base defaults; show
// also switches the row's entry on or off.
void clear_eon_row(Model& model, int32_t view, int32_t row);
void copy_eon_row(Model& model, int32_t from, int32_t to);
void show_eon_row(Model& model, int32_t row, bool visible);

// Destinations: clear writes the empty destination (port 8854, RIST mode 21,
// URL "rist://127.0.0.1:8854", TTL 1) and clears the codec output's slot.
void clear_target_row(Model& model, int32_t view, int32_t row);
void copy_target_row(Model& model, int32_t from, int32_t to);
void show_target_row(Model& model, int32_t row, bool visible);
// The destination row's switch is off.
bool is_target_row_free(Model& model, int32_t row, ListManagerWidget* list);

// The base identifiers of a table's row widgets, in row order (ID_NONE for a
// widget whose identifier the identifier table does not hold).
struct ListRowTable {
    const int32_t* bases;
    int32_t count;
};
ListRowTable schedule_row_widgets();
ListRowTable eon_row_widgets();
ListRowTable target_row_widgets();
