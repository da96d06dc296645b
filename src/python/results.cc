/*
 * Turns the coordinator's results into Python objects. Snapshot listings and descriptions become
 * nested dicts and lists of str, int, bool and None, and a load plan becomes a dict of
 * preallocated bytearrays whose buffers the engine decodes into. Each small builder returns an
 * empty PyRef, with an exception set, when creation fails. The record builders chain them with &&,
 * so the first failure stops the rest and the half-built container is not returned. Finished items
 * go into lists with PyList_SET_ITEM, which takes over the reference, hence the release() calls.
 */
#include "python/results.h"

#include "python/py_ref.h"

namespace tarnwick::python {
namespace {

// Uses the explicit length, so embedded NUL bytes are kept; bytes that are not valid UTF-8 make it
// fail with a decode error set.
PyRef text(std::string_view value) {
  return PyRef(PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size())));
}

PyRef integer(std::uint64_t value) { return PyRef(PyLong_FromUnsignedLongLong(value)); }

PyRef boolean(bool value) { return PyRef::borrow(value ? Py_True : Py_False); }

PyRef optional_text(const std::optional<std::string>& value) {
  return value ? text(*value) : PyRef::borrow(Py_None);
}

// Adds `value` under `key`; false (exception set) when building the value failed.
bool put(PyObject* dict, const char* key, PyRef value) {
  // Takes the value by value, so this PyRef drops its reference on return while the dictionary
  // holds its own; an empty value means its builder already set the exception.
  return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}

PyRef metadata_dict(const Metadata& metadata) {
  PyRef dict(PyDict_New());
  if (!dict) return dict;
  for (const auto& [key, value] : metadata) {
    PyRef key_object = text(key);
    PyRef value_object = text(value);
    // A failure in either conversion or in the insertion abandons the whole dictionary rather than
    // returning it partly filled.
    if (!key_object || !value_object || PyDict_SetItem(dict.get(), key_object.get(), value_object.get()) != 0) {
      return PyRef();
    }
  }
  return dict;
}

PyRef shape_list(const std::vector<std::uint64_t>& shape) {
  // PyList_New leaves every slot NULL until it is set; a list given up early with empty slots can
  // still be freed, since list deallocation skips NULL items.
  PyRef list(PyList_New(static_cast<Py_ssize_t>(shape.size())));
  if (!list) return list;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    PyRef dim = integer(shape[i]);
    if (!dim) return PyRef();
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), dim.release());
  }
  return list;
}

PyRef reason_list(const std::vector<KeepReason>& reasons) {
  PyRef list(PyList_New(static_cast<Py_ssize_t>(reasons.size())));
  if (!list) return list;
  for (std::size_t i = 0; i < reasons.size(); ++i) {
    PyRef reason = text(keep_reason_text(reasons[i]));
    if (!reason) return PyRef();
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), reason.release());
  }
  return list;
}

PyRef snapshot_info(const SnapshotInfo& info) {
  PyRef dict(PyDict_New());
  if (!dict) return dict;
  PyObject* d = dict.get();
  bool ok = put(d, "step", integer(info.step)) &&
            put(d, "id", text(info.id.to_string())) &&
            put(d, "is_delta", boolean(info.is_delta)) &&
            put(d, "total_compressed", integer(info.total_compressed)) &&
            put(d, "total_raw", integer(info.total_raw)) &&
            put(d, "skipped_tensors", integer(info.skipped_tensors)) &&
            put(d, "delta_tensors", integer(info.delta_tensors)) &&
            put(d, "full_tensors", integer(info.full_tensors)) &&
            put(d, "ranks", integer(info.ranks)) &&
            put(d, "metadata", metadata_dict(info.metadata)) &&
            put(d, "kept_for", reason_list(info.kept_for)) &&
            put(d, "thinned", boolean(info.thinned));
  return ok ? std::move(dict) : PyRef();
}

std::string_view storage_text(TensorStorage storage) {
  switch (storage) {
    case TensorStorage::Full: return "full";
    case TensorStorage::DeltaXor: return "delta";
    case TensorStorage::Skipped: return "skipped";
    case TensorStorage::Alias: return "alias";
  }
  // Reached only for a value outside the four enumerators, which then reads as full.
  return "full";
}

PyRef tensor_description(const TensorDescription& tensor) {
  PyRef dict(PyDict_New());
  if (!dict) return dict;
  PyObject* d = dict.get();
  bool ok = put(d, "name", text(tensor.name)) &&
            put(d, "shape", shape_list(tensor.shape)) &&
            put(d, "dtype", text(tensor.dtype)) &&
            put(d, "stored_dtype", text(tensor.stored_dtype)) &&
            put(d, "storage", text(storage_text(tensor.storage))) &&
            put(d, "alias_of", optional_text(tensor.alias_of)) &&
            put(d, "raw_size", integer(tensor.raw_size)) &&
            put(d, "compressed_size", integer(tensor.compressed_size)) &&
            put(d, "hash_raw", text(tensor.hash_raw));
  return ok ? std::move(dict) : PyRef();
}

}  // namespace

std::string created_at_text(Timestamp time) {
  std::string formatted = format_timestamp(time);
  // For example, text ending in ...:00Z becomes ...:00+00:00; text without a trailing Z is
  // returned unchanged.
  if (formatted.ends_with('Z')) formatted.replace(formatted.size() - 1, 1, "+00:00");
  return formatted;
}

// release() passes the new reference to the caller; nullptr with an exception set on failure.
PyObject* id_text(const Uuid& id) { return text(id.to_string()).release(); }

bool LoadDestinations::allocate(const LoadPlan& plan) {
  result_ = PyRef(PyDict_New());
  if (!result_) return false;
  arrays_.reserve(plan.tensors().size());
  views_.reserve(plan.tensors().size());
  for (const PlannedTensor& planned : plan.tensors()) {
    // The bytearray length is a Py_ssize_t, so a larger planned size would turn negative in the
    // cast; it is reported as MemoryError before that tensor's bytearray is made.
    if (planned.size > static_cast<std::uint64_t>(PY_SSIZE_T_MAX)) {
      PyErr_NoMemory();
      return false;
    }
    PyRef key = text(planned.name);
    // A null source gives a buffer of exactly the planned length whose contents are left
    // uninitialised.
    PyRef array(PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(planned.size)));
    // With a repeated name the dictionary keeps only the last bytearray, but each earlier one
    // still sits in arrays_, so its view stays valid.
    if (!key || !array || PyDict_SetItem(result_.get(), key.get(), array.get()) != 0) return false;
    // The view points into the bytearray's own buffer, which moving the PyRef into arrays_ does
    // not move.
    views_.emplace_back(reinterpret_cast<std::byte*>(PyByteArray_AS_STRING(array.get())),
                        static_cast<std::size_t>(planned.size));
    arrays_.push_back(std::move(array));
  }
  return true;
}

PyObject* snapshot_list(const std::vector<SnapshotInfo>& infos) {
  PyRef list(PyList_New(static_cast<Py_ssize_t>(infos.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < infos.size(); ++i) {
    PyRef entry = snapshot_info(infos[i]);
    if (!entry) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), entry.release());
  }
  return list.release();
}

PyObject* description(const SnapshotDescription& description) {
  PyRef tensors(PyList_New(static_cast<Py_ssize_t>(description.tensors.size())));
  if (!tensors) return nullptr;
  for (std::size_t i = 0; i < description.tensors.size(); ++i) {
    PyRef entry = tensor_description(description.tensors[i]);
    if (!entry) return nullptr;
    PyList_SET_ITEM(tensors.get(), static_cast<Py_ssize_t>(i), entry.release());
  }
  // Built before the dict; if its text fails, the put below sees the empty value and stops with
  // that exception.
  PyRef base = description.base_snapshot_id ? text(description.base_snapshot_id->to_string()) : PyRef::borrow(Py_None);
  PyRef dict(PyDict_New());
  if (!dict) return nullptr;
  PyObject* d = dict.get();
  // is_delta is derived from whether a base id exists rather than read from a field, so any
  // description with a base reads as a delta.
  bool ok = put(d, "id", text(description.id.to_string())) &&
            put(d, "step", integer(description.step)) &&
            put(d, "created_at", text(created_at_text(description.created_at))) &&
            put(d, "is_delta", boolean(description.base_snapshot_id.has_value())) &&
            put(d, "base_snapshot_id", std::move(base)) &&
            put(d, "rank", integer(description.rank)) &&
            put(d, "ranks", integer(description.ranks)) &&
            put(d, "metadata", metadata_dict(description.metadata)) &&
            put(d, "kept_for", reason_list(description.kept_for)) &&
            put(d, "thinned", boolean(description.thinned)) &&
            put(d, "tensors", std::move(tensors));
  return ok ? dict.release() : nullptr;
}

}  // namespace tarnwick::python
