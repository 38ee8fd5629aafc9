// Pass rules of data/pages/rds_station.tsv (the current on-air data and the
// "RDS data" page).
#pragma once

#include "pages/rds_pages.h"

struct rds_station_pass_locals {
    // Store: the TP widget differed from the mirror at this walk (the TA step
    // then runs whatever the TA widget holds).
    bool tp_changed = false;
};
