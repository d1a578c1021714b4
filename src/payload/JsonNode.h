// The tree from which an outbound JSON payload is written.
//
// A publishing session inserts every tag's value at the key path of its JSON
// path, then writes the whole tree as compact JSON. The tree holds only nested
// objects and numbers. One tree lives for one payload build, on the thread
// that publishes; it is never shared between threads.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "config/MqttRecords.h" // kDefaultPrecision, kMaxPrecision

// One node: an object when it has children, otherwise a number (when
// hasValue is set). A node may carry both; it is then written as the object.
// Members are written in byte-wise key order (bytes taken as unsigned), which
// is std::string's own ordering.
struct JNode {
    std::map<std::string, JNode> children;
    bool hasValue = false;
    double number = 0.0;
};

// Walks (creating as needed) the child chain named by `segments` and assigns
// `value` to the node reached, replacing an earlier number there. An empty
// list assigns to `root` itself.
void jnodeInsert(JNode& root, const std::vector<std::string>& segments, double value);

// Compact JSON text of `node` and everything below it. Keys are escaped as
// JSON strings; a number that is not finite is written as null.
std::string jnodeSerialize(const JNode& node, int precision = kDefaultPrecision);

// "%.<precision>g" text of a finite number, null otherwise; appended to
// `out`. `precision` is 1..kMaxPrecision.
void appendJsonNumber(double value, std::string& out, int precision = kDefaultPrecision);

// "%.<precision>g" text of any number (nan, inf as printf writes them).
std::string formatNumber(double value, int precision = kDefaultPrecision);

// `key` as a JSON string, escaped as the builder escapes keys; appended to `out`.
void appendJsonKey(const std::string& key, std::string& out);

// `text` as a JSON string, escaped as keys are; appended to `out`.
void appendJsonString(const std::string& text, std::string& out);

// A serialised tree cut at its numbers: texts[0], number of slot 0,
// texts[1], ..., texts[n]. Built once from a tree whose numbers are slot
// ids, it writes the same bytes as jnodeSerialize of the tree with those
// slots' values, without building a tree per payload.
struct JsonTemplate {
    std::vector<std::string> texts; // one more than slots
    std::vector<int> slots;
};

JsonTemplate jnodeCompile(const JNode& shape);
