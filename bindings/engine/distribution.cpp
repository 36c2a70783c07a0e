// quorvane._engine: regularised rate distributions, one curve or many.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstring>
#include <string>
#include <vector>

#include "bindings/engine/register.hpp"
#include "core/distribution/rate_distribution.hpp"

namespace py = pybind11;

namespace quorvane::bindings {

namespace {

using Array = py::array_t<double, py::array::c_style | py::array::forcecast>;

std::vector<double> to_vector(const Array& a) {
    return std::vector<double>(a.data(), a.data() + a.size());
}

py::array_t<double> to_array(const std::vector<double>& v) {
    py::array_t<double> out(static_cast<py::ssize_t>(v.size()));
    if (!v.empty()) std::memcpy(out.mutable_data(), v.data(), v.size() * sizeof(double));
    return out;
}

AlphaRule rule_from(const std::string& name) {
    if (name == "gcv") return AlphaRule::Gcv;
    if (name == "lcurve") return AlphaRule::LCurve;
    if (name == "fixed") return AlphaRule::Fixed;
    throw std::invalid_argument("rate_distribution: unknown alpha rule '" + name + "'");
}

}  // namespace

void register_distribution(py::module_& m) {
    m.def(
        "rate_distribution",
        [](const Array& t, const Array& y, const Array& rates, const Array& sigma, bool offset, const std::string& rule,
           double alpha) {
            const std::vector<double> tv = to_vector(t), yv = to_vector(y), kv = to_vector(rates),
                                      sv = to_vector(sigma);
            DistributionSettings st;
            st.rule = rule_from(rule);
            st.alpha = alpha;
            DistributionSolution sol;
            std::size_t rank = 0;
            {
                py::gil_scoped_release release;
                const CompressedKernel kernel = compress_kernel(tv, kv, sv, offset);
                sol = solve_distribution(kernel, yv, st);
                rank = kernel.rank();
            }
            py::dict out;
            out["distribution"] = to_array(sol.distribution);
            out["fit"] = to_array(sol.model);
            out["offset"] = sol.offset;
            out["alpha"] = sol.alpha;
            out["chi2"] = sol.chi2;
            out["dof"] = sol.dof;
            out["gcv"] = sol.gcv;
            out["status"] = static_cast<int>(sol.status);
            out["nnls_iterations"] = sol.nnls_iterations;
            out["alpha_evaluations"] = sol.alpha_evaluations;
            out["rank"] = rank;
            out["scan_alpha"] = to_array(sol.scan.alpha);
            out["scan_chi2"] = to_array(sol.scan.chi2);
            out["scan_norm"] = to_array(sol.scan.norm);
            out["scan_gcv"] = to_array(sol.scan.gcv);
            out["scan_curvature"] = to_array(sol.scan.curvature);
            return out;
        },
        py::arg("t"), py::arg("y"), py::arg("rates"), py::arg("sigma"), py::arg("offset"), py::arg("rule"),
        py::arg("alpha"),
        "Non-negative Tikhonov rate distribution of one curve (unchecked input; see quorvane.rate_distribution).");

    m.def(
        "rate_distribution_many",
        [](const Array& t, const Array& y, const Array& rates, const Array& sigma, bool offset, const std::string& rule,
           double alpha, unsigned workers) {
            if (y.ndim() != 2) throw std::invalid_argument("rate_distribution_many: y must be 2-D");
            const std::size_t n_curves = static_cast<std::size_t>(y.shape(0));
            const std::vector<double> tv = to_vector(t), yv = to_vector(y), kv = to_vector(rates),
                                      sv = to_vector(sigma);
            DistributionSettings st;
            st.rule = rule_from(rule);
            st.alpha = alpha;
            std::vector<DistributionSolution> sols;
            std::size_t rank = 0;
            {
                py::gil_scoped_release release;
                const CompressedKernel kernel = compress_kernel(tv, kv, sv, offset);
                sols = solve_distributions(kernel, yv, n_curves, st, workers);
                rank = kernel.rank();
            }
            const std::size_t m_rates = kv.size();
            py::array_t<double> dist({static_cast<py::ssize_t>(n_curves), static_cast<py::ssize_t>(m_rates)});
            py::array_t<double> off(static_cast<py::ssize_t>(n_curves)), al(static_cast<py::ssize_t>(n_curves)),
                chi(static_cast<py::ssize_t>(n_curves)), dof(static_cast<py::ssize_t>(n_curves));
            py::array_t<int> status(static_cast<py::ssize_t>(n_curves));
            double* d = dist.mutable_data();
            for (std::size_t c = 0; c < n_curves; ++c) {
                std::memcpy(d + c * m_rates, sols[c].distribution.data(), m_rates * sizeof(double));
                off.mutable_data()[c] = sols[c].offset;
                al.mutable_data()[c] = sols[c].alpha;
                chi.mutable_data()[c] = sols[c].chi2;
                dof.mutable_data()[c] = sols[c].dof;
                status.mutable_data()[c] = static_cast<int>(sols[c].status);
            }
            py::dict out;
            out["distribution"] = dist;
            out["offset"] = off;
            out["alpha"] = al;
            out["chi2"] = chi;
            out["dof"] = dof;
            out["status"] = status;
            out["rank"] = rank;
            return out;
        },
        py::arg("t"), py::arg("y"), py::arg("rates"), py::arg("sigma"), py::arg("offset"), py::arg("rule"),
        py::arg("alpha"), py::arg("workers"),
        "Rate distributions of many curves sharing times, sigma and grid (unchecked input; see "
        "quorvane.rate_distribution_many).");
}

}  // namespace quorvane::bindings
