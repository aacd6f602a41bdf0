#pragma once
// Saving an index into a directory as index.bin, and loading it back.
#include <string>

#include "../handle.hpp"

namespace brevanta {

// Writes dir/index.bin (dir and its missing parents created; "" is the
// current directory) through a staged temporary file. Throws AnnError, or
// RoutineError for a kind that cannot be saved yet.
void save_index_bundle(const AnnIndex& index, const std::string& dir);

// Reads dir/index.bin as the kind R calls `algo`, in the precision the file
// was written in, and checks the record before handing it out.
AnnIndex load_index_bundle(const std::string& algo, const std::string& dir);

}  // namespace brevanta
