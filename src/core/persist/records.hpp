#pragma once
// Every kind's record codec; a kind that can be saved adds its include here.
#include "exhaustive_record.hpp"
#include "hnsw_record.hpp"
#include "vamana_record.hpp"
