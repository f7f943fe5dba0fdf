// talvik._unlocked's view of the TALVIK01 header: the core's one parser and its work estimate,
// for the package's read_container_header and max_cost.
#include <pybind11/pybind11.h>

#include <cstdint>

#include "header.h"
#include "talvik.h"

namespace binding {

namespace py = pybind11;

namespace {

struct BufferBytes {
    const uint8_t* data;
    uint64_t len;
};

// A buffer's bytes: the package hands a C-contiguous view of bytes.
BufferBytes bytes_of(const py::buffer_info& info) {
    return {static_cast<const uint8_t*>(info.ptr),
            static_cast<uint64_t>(info.size) * static_cast<uint64_t>(info.itemsize)};
}

// What a buffer holds of a header: (0, salt, cost, verifier_length, header_size) for a whole,
// usable one; otherwise (why, None, cost, 0, size so far), why being kNotAHeader, kCutShort or
// kUnusableCost. Nothing is raised here: the package names the reason.
enum HeaderProblem : int { kWhole = 0, kNotAHeader, kCutShort, kUnusableCost };

py::tuple container_header(const py::buffer& data) {
    const py::buffer_info info = data.request();
    const BufferBytes in = bytes_of(info);
    talvik::HeaderLayout layout;
    if (talvik::parse_container_header(in.data, in.len, &layout) != talvik::Outcome::kOk) {
        const int why = layout.size == 0 || in.len < talvik::kMagicLength ? kNotAHeader
                        : layout.size > in.len                            ? kCutShort
                                                                          : kUnusableCost;
        return py::make_tuple(why, py::none(), layout.cost, 0, layout.size);
    }
    const auto* salt = reinterpret_cast<const char*>(in.data + layout.salt_at);
    return py::make_tuple(static_cast<int>(kWhole), py::bytes(salt, layout.salt_length),
                          layout.cost, layout.verifier_length, layout.size);
}

// The header's size as far as `prefix` tells; no more than its length once the magic differs.
uint64_t header_size_so_far(const py::buffer& prefix) {
    const py::buffer_info info = prefix.request();
    const BufferBytes in = bytes_of(info);
    talvik::HeaderLayout layout;
    talvik::parse_container_header(in.data, in.len, &layout);
    return layout.size == 0 ? in.len : layout.size;
}

double key_derivation_work_log2(uint16_t cost, const py::bytes& salt) {
    const std::string text = salt;
    return talvik::key_derivation_work_log2(cost, reinterpret_cast<const uint8_t*>(text.data()),
                                            text.size());
}

bool exceeds_work_limit(uint16_t cost, const py::bytes& salt, int32_t max_cost) {
    const std::string text = salt;
    return talvik::check_work_limit(cost, reinterpret_cast<const uint8_t*>(text.data()),
                                    text.size(), max_cost) == talvik::Outcome::kWorkLimit;
}

}  // namespace

void define_header(py::module_& m) {
    m.attr("MAX_HEADER_SIZE") = talvik::kMaxHeaderLength;
    m.attr("HEADER_WHOLE") = static_cast<int>(kWhole);
    m.attr("HEADER_NOT_A_HEADER") = static_cast<int>(kNotAHeader);
    m.attr("HEADER_CUT_SHORT") = static_cast<int>(kCutShort);
    m.attr("HEADER_UNUSABLE_COST") = static_cast<int>(kUnusableCost);
    m.def("container_header", &container_header, py::arg("data"),
          "(why, salt, cost, verifier_length, header_size) of the TALVIK01 header at the start "
          "of `data`: why is HEADER_WHOLE for a whole, usable one (else salt is None).");
    m.def("header_size_so_far", &header_size_so_far, py::arg("prefix"),
          "The header's size as far as `prefix` tells; len(prefix) once its magic differs.");
    m.def("key_derivation_work_log2", &key_derivation_work_log2, py::arg("cost"), py::arg("salt"),
          "log2 of the work of deriving the key, in rounds of a hash with a 16-byte salt.");
    m.def("exceeds_work_limit", &exceeds_work_limit, py::arg("cost"), py::arg("salt"),
          py::arg("max_cost"),
          "Whether the key takes more work than a container of cost max_cost with a 16-byte "
          "salt.");
}

}  // namespace binding
