#pragma once
// Equal trees of equal kinds all the way down: the JSON library's own ==
// takes 1 and 1.0 as equal, -0.0 as 0.0, and objects regardless of order.
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstddef>

namespace testsupport {

inline bool same_json(const nlohmann::ordered_json& a, const nlohmann::ordered_json& b) {
    if (a.type() != b.type()) return false;
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
            if (ia.key() != ib.key() || !same_json(*ia, *ib)) return false;
        return true;
    }
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!same_json(a[i], b[i])) return false;
        return true;
    }
    if (a.is_number_float()) return std::signbit(a.get<double>()) == std::signbit(b.get<double>()) && a == b;
    return a == b;
}

}  // namespace testsupport
