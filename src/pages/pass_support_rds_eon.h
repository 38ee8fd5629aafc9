// Pass rules of data/pages/rds_eon.tsv (Enhanced Other Networks).
#pragma once

#include "pages/rds_pages.h"

struct rds_eon_pass_locals {};
