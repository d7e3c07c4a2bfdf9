// What the file tells of its stored layers, as knn_query's check and the memo keep it.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace zizozova::bind {

/// What the file tells of one stored layer.
struct LayerFacts {
    std::int64_t max_unit = -1;       ///< the highest unit that has a table (-1: not looked up)
    std::vector<std::int64_t> filed;  ///< unit counts as recorded; empty when not recorded
};

/// Every stored layer: names in the order of their first table, and their facts.
struct StoredLayers {
    std::vector<std::string> names;
    std::unordered_map<std::string, LayerFacts> facts;  // by UTF-8 name
};

}  // namespace zizozova::bind
