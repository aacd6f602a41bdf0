#pragma once
// Every kind's record codec; a kind that can be saved adds its include here.
#include "annoy_record.hpp"
#include "ball_tree_record.hpp"
#include "exhaustive_record.hpp"
#include "hnsw_record.hpp"
#include "ivf_record.hpp"
#include "kmknn_record.hpp"
#include "kd_tree_record.hpp"
#include "lsh_record.hpp"
#include "nndescent_record.hpp"
#include "rnn_descent_record.hpp"
#include "soar_record.hpp"
#include "vamana_record.hpp"
