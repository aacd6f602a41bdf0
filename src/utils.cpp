// The recall measure between an approximate and an exact neighbour matrix.
#include "bridge.hpp"
#include "core/synthetic/synthetic.hpp"

using namespace brevanta;
using namespace brevanta::r;

extern "C" SEXP wrap__rs_knn_recall(SEXP truth, SEXP approx) {
    return routine_frame("rs_knn_recall", [&] {
        const RIntMatrixView t = arg_int_matrix(truth);
        const RIntMatrixView a = arg_int_matrix(approx);
        // Counted on the default pool whatever rs_set_threads has set: the
        // slot is deliberately not read here.
        const double recall = knn_recall(t.data, t.nrow, t.ncol, a.data, a.nrow, a.ncol);
        return unwind_protect([&] { return Rf_ScalarReal(recall); });
    });
}
