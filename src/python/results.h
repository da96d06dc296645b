// The Python values the methods return: load results, listing and description dictionaries.
// Each builder returns a new reference, or nullptr with a Python exception set.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <span>
#include <string>
#include <vector>

#include "coordinator/coordinator.h"
#include "formats/timestamp.h"
#include "python/py_ref.h"

namespace tarnwick::python {

// The result of a load, {name: bytearray}, made before any stored byte is read: one bytearray
// per planned tensor, of its planned length and uninitialised (its memory is faulted in as the
// decoding writes it), and their buffers as the destinations the engine decodes into. The
// bytearrays stay alive for as long as this does, whatever the dictionary makes of their names.
class LoadDestinations {
 public:
  // False, with a Python exception set, when memory or an object cannot be had.
  bool allocate(const LoadPlan& plan);
  // Valid while this lives; the engine writes them with the interpreter lock released, while
  // nothing else can reach the bytearrays.
  std::span<const MutableByteView> views() const { return views_; }
  // The dictionary, a new reference.
  PyObject* release_result() { return result_.release(); }

 private:
  PyRef result_;
  std::vector<PyRef> arrays_;
  std::vector<MutableByteView> views_;
};

// [{"step", "id", "is_delta", ...}, ...] in the order given.
PyObject* snapshot_list(const std::vector<SnapshotInfo>& infos);

// {"id", "step", "created_at", ..., "tensors": [...]}.
PyObject* description(const SnapshotDescription& description);

// RFC 3339 in UTC with the offset written as +00:00.
std::string created_at_text(Timestamp time);

// The id in its hyphenated lower-case form, as a `str`.
PyObject* id_text(const Uuid& id);

}  // namespace tarnwick::python
