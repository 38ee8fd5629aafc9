// Pass rules of data/pages/rds_remote.tsv (remote inputs and group counts).
#pragma once

#include "pages/rds_pages.h"

struct rds_remote_pass_locals {};
