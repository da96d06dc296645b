#include "python/manager.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "codec/buffers.h"
#include "coordinator/coordinator.h"
#include "maintenance/merger.h"
#include "maintenance/remote_sync.h"
#include "python/convert.h"
#include "python/intake.h"
#include "python/py_ref.h"
#include "python/results.h"
#include "storage/s3.h"
#include "storage/storage.h"

namespace tarnwick::python {
namespace {

// A manager's coordinator and the calls using it: closing lets the calls in flight finish first,
// and no call starts after it.
class ManagerState {
 public:
  explicit ManagerState(std::unique_ptr<Coordinator> coordinator)
      : coordinator_(std::move(coordinator)), owner_(::getpid()) {}

  // Whether this is the process that opened the manager. A forked child (a data loader's worker)
  // has a copy of the manager but none of its threads, and the store's lock stays with the parent:
  // the child can neither use the copy nor close it.
  bool in_owner() const { return ::getpid() == owner_; }
  pid_t owner() const { return owner_; }

  // The coordinator for one more call; nullptr once closing has begun.
  Coordinator* enter() {
    std::lock_guard lock(mutex_);
    if (closing_) return nullptr;
    ++calls_;
    return coordinator_.get();
  }
  void leave() {
    {
      std::lock_guard lock(mutex_);
      --calls_;
    }
    idle_.notify_all();
  }
  bool closed() {
    std::lock_guard lock(mutex_);
    return closing_;
  }
  // Refuses calls from now on, waits until none is in flight and hands the coordinator over;
  // nothing when it was taken before. Called without the interpreter lock, which the calls in
  // flight need to finish.
  std::unique_ptr<Coordinator> take() {
    std::unique_lock lock(mutex_);
    closing_ = true;
    idle_.wait(lock, [&] { return calls_ == 0; });
    return std::move(coordinator_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  std::unique_ptr<Coordinator> coordinator_;
  const pid_t owner_;
  int calls_ = 0;
  bool closing_ = false;
};

struct ManagerObject {
  PyObject_HEAD
  // Owned; deleted by the type's dealloc.
  ManagerState* state;
};

ManagerState& state_of(PyObject* self) { return *reinterpret_cast<ManagerObject*>(self)->state; }

PyObject* raise_closed() {
  PyErr_SetString(PyExc_ValueError, "the manager is closed");
  return nullptr;
}

PyObject* raise_forked(const ManagerState& state) {
  PyErr_Format(PyExc_RuntimeError,
               "this manager was opened by process %ld, and this process is a fork of it: a forked process "
               "opens a manager of its own (read_only=True to read the store)",
               static_cast<long>(state.owner()));
  return nullptr;
}

// One method call's use of the coordinator; empty, with ValueError raised, once the manager is
// closed.
class CoordinatorCall {
 public:
  explicit CoordinatorCall(PyObject* self)
      : state_(state_of(self)), coordinator_(state_.in_owner() ? state_.enter() : nullptr) {
    if (!state_.in_owner()) {
      raise_forked(state_);
    } else if (!coordinator_) {
      raise_closed();
    }
  }
  ~CoordinatorCall() {
    if (coordinator_) state_.leave();
  }
  CoordinatorCall(const CoordinatorCall&) = delete;
  CoordinatorCall& operator=(const CoordinatorCall&) = delete;
  explicit operator bool() const { return coordinator_ != nullptr; }
  Coordinator& operator*() const { return *coordinator_; }

 private:
  ManagerState& state_;
  Coordinator* coordinator_;
};

// Keeps C++ exceptions (allocation failures in the binding's own containers) from crossing
// into the interpreter.
template <class Body>
PyObject* guarded(Body&& body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& error) {
    PyErr_SetString(PyExc_SystemError, error.what());
    return nullptr;
  }
}

// PyArg_ParseTupleAndKeywords wants a mutable keyword list before Python 3.13.
template <std::size_t N>
char** keywords(const char* const (&names)[N]) {
  return const_cast<char**>(names);
}

// ---- Construction --------------------------------------------------------------------------

struct ManagerOptions {
  std::string storage_root = "./checkpoints";
  std::int32_t compression_level = 1;
  std::uint64_t max_full_snapshots = 5;
  std::uint64_t max_deltas_per_full = 10;
  std::uint64_t full_every_steps = 5000;
  double delta_max_ratio = 0.95;
  std::uint32_t world_size = 1;
  std::uint32_t rank = 0;
  std::uint64_t merge_stride = 0;
  std::uint64_t merge_max_chain = 10;
  std::uint64_t rollback_interval_steps = 10000;
  std::uint64_t max_rollback_snapshots = 3;
  std::optional<std::uint64_t> max_total_snapshots;
  std::optional<std::string> s3_bucket;
  std::string s3_region = "us-east-1";
  std::string s3_prefix;
  std::optional<std::string> s3_endpoint;
  std::optional<std::string> s3_access_key;
  std::optional<std::string> s3_secret_key;
  bool s3_path_style = false;
  std::uint64_t sync_every_n_saves = 100;
  DTypePolicy save_dtype;
  bool async_save = true;
  bool keep_base_in_memory = true;
  bool read_only = false;
  std::uint32_t format_version = kFormatEntriesInManifest;
  bool allow_world_size_change = false;
  KeepRequest keep;
};

constexpr const char* kConstructorKeywords[] = {
    "storage_root",        "compression_level",       "max_full_snapshots",     "max_deltas_per_full",
    "full_every_steps",    "delta_max_ratio",         "world_size",             "rank",
    "merge_stride",        "merge_max_chain",         "rollback_interval_steps", "max_rollback_snapshots",
    "max_total_snapshots", "s3_bucket",               "s3_region",              "s3_prefix",
    "s3_endpoint",         "s3_access_key",           "s3_secret_key",          "s3_path_style",
    "sync_every_n_saves",  "save_dtype",              "async_save",             "keep_base_in_memory",
    "read_only",           "format_version",          "allow_world_size_change", "keep_every_n_steps",
    "keep_every_seconds",  "history_keep",            nullptr};

// Binds and converts the arguments in parameter order; the first failure raises.
bool parse_options(PyObject* args, PyObject* kwargs, ManagerOptions& o) {
  PyObject* a[30] = {};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OOOOOOOOOOOOOOOOOOOOOOOOOOOOOO:TarnwickManager",
                                   keywords(kConstructorKeywords), &a[0], &a[1], &a[2], &a[3], &a[4], &a[5], &a[6],
                                   &a[7], &a[8], &a[9], &a[10], &a[11], &a[12], &a[13], &a[14], &a[15], &a[16],
                                   &a[17], &a[18], &a[19], &a[20], &a[21], &a[22], &a[23], &a[24], &a[25],
                                   &a[26], &a[27], &a[28], &a[29])) {
    return false;
  }
  const char* const* name = kConstructorKeywords;
  // Absent arguments keep their defaults.
  auto given = [&](int i, auto convert) { return !a[i] || convert(a[i], name[i]); };
  return given(0, [&](PyObject* v, const char* n) { return to_string(v, n, o.storage_root); }) &&
         given(1, [&](PyObject* v, const char* n) { return to_i32(v, n, o.compression_level); }) &&
         given(2, [&](PyObject* v, const char* n) { return to_u64(v, n, o.max_full_snapshots); }) &&
         given(3, [&](PyObject* v, const char* n) { return to_u64(v, n, o.max_deltas_per_full); }) &&
         given(4, [&](PyObject* v, const char* n) { return to_u64(v, n, o.full_every_steps); }) &&
         given(5, [&](PyObject* v, const char* n) { return to_double(v, n, o.delta_max_ratio); }) &&
         given(6, [&](PyObject* v, const char* n) { return to_u32(v, n, o.world_size); }) &&
         given(7, [&](PyObject* v, const char* n) { return to_u32(v, n, o.rank); }) &&
         given(8, [&](PyObject* v, const char* n) { return to_u64(v, n, o.merge_stride); }) &&
         given(9, [&](PyObject* v, const char* n) { return to_u64(v, n, o.merge_max_chain); }) &&
         given(10, [&](PyObject* v, const char* n) { return to_u64(v, n, o.rollback_interval_steps); }) &&
         given(11, [&](PyObject* v, const char* n) { return to_u64(v, n, o.max_rollback_snapshots); }) &&
         given(12, [&](PyObject* v, const char* n) { return to_optional_u64(v, n, o.max_total_snapshots); }) &&
         given(13, [&](PyObject* v, const char* n) { return to_optional_string(v, n, o.s3_bucket); }) &&
         given(14, [&](PyObject* v, const char* n) { return to_string(v, n, o.s3_region); }) &&
         given(15, [&](PyObject* v, const char* n) { return to_string(v, n, o.s3_prefix); }) &&
         given(16, [&](PyObject* v, const char* n) { return to_optional_string(v, n, o.s3_endpoint); }) &&
         given(17, [&](PyObject* v, const char* n) { return to_optional_string(v, n, o.s3_access_key); }) &&
         given(18, [&](PyObject* v, const char* n) { return to_optional_string(v, n, o.s3_secret_key); }) &&
         given(19, [&](PyObject* v, const char* n) { return to_bool(v, n, o.s3_path_style); }) &&
         given(20, [&](PyObject* v, const char* n) { return to_u64(v, n, o.sync_every_n_saves); }) &&
         given(22, [&](PyObject* v, const char* n) { return to_bool(v, n, o.async_save); }) &&
         given(23, [&](PyObject* v, const char* n) { return to_bool(v, n, o.keep_base_in_memory); }) &&
         given(24, [&](PyObject* v, const char* n) { return to_bool(v, n, o.read_only); }) &&
         given(25, [&](PyObject* v, const char* n) { return to_u32(v, n, o.format_version); }) &&
         given(26, [&](PyObject* v, const char* n) { return to_bool(v, n, o.allow_world_size_change); }) &&
         given(27, [&](PyObject* v, const char* n) { return to_optional_u64(v, n, o.keep.every_n_steps); }) &&
         given(28, [&](PyObject* v, const char* n) { return to_optional_u64(v, n, o.keep.every_seconds); }) &&
         given(29, [&](PyObject* v, const char* n) {
           return v == Py_None || to_string_list(v, n, o.keep.history_keep.emplace());
         }) &&
         // save_dtype is converted last: its errors come after every plain argument's.
         given(21, [&](PyObject* v, const char*) { return to_dtype_policy(v, o.save_dtype); });
}

// The S3 backend of a manager whose options name a bucket; a custom endpoint is always addressed
// path-style.
void add_remote(ManagerOptions& o, CoordinatorConfig& config) {
  if (!o.s3_bucket) return;
  const bool path_style = o.s3_path_style || o.s3_endpoint.has_value();
  S3Config s3{.bucket = std::move(*o.s3_bucket),
              .prefix = std::move(o.s3_prefix),
              .region = std::move(o.s3_region),
              .endpoint = std::move(o.s3_endpoint),
              .access_key = std::move(*o.s3_access_key),
              .secret_key = std::move(*o.s3_secret_key),
              .multipart_threshold = std::uint64_t{1} << 32,
              .path_style = path_style};
  config.remote = std::make_shared<const S3Storage>(std::move(s3), S3Timeouts{}, trusted_ca_file());
  config.sync_every_n_saves = o.sync_every_n_saves;
}

CoordinatorConfig config_from(ManagerOptions& o) {
  CoordinatorConfig config;
  config.retention = {.max_full_snapshots = o.max_full_snapshots,
                      .max_deltas_per_full = o.max_deltas_per_full,
                      .full_snapshot_every_steps = o.full_every_steps,
                      .max_total_snapshots = o.max_total_snapshots};
  if (o.merge_stride != 0) config.merge_stride = o.merge_stride;
  config.merge_max_chain = o.merge_max_chain;
  config.save_dtype = std::move(o.save_dtype);
  config.compression = o.compression_level == 0 ? CompressionAlgo::none() : CompressionAlgo::zstd(o.compression_level);
  config.lineage = {.rollback_interval_steps = o.rollback_interval_steps,
                    .max_rollback_snapshots = o.max_rollback_snapshots};
  config.delta_max_ratio = o.delta_max_ratio;
  config.world_size = o.world_size;
  config.rank = o.rank;
  config.allow_world_size_change = o.allow_world_size_change;
  config.keep = o.keep;
  config.async_save = o.async_save;
  config.keep_base_in_memory = o.keep_base_in_memory;
  config.format_version = o.format_version;
  add_remote(o, config);
  return config;
}

// Both keys are required when a bucket is named; nothing else about the S3 parameters is checked
// before the first request.
bool check_remote(const ManagerOptions& o) {
  if (!o.s3_bucket) return true;
  if (!o.s3_access_key) {
    PyErr_SetString(PyExc_ValueError, "s3_access_key required when s3_bucket is set");
    return false;
  }
  if (!o.s3_secret_key) {
    PyErr_SetString(PyExc_ValueError, "s3_secret_key required when s3_bucket is set");
    return false;
  }
  return true;
}

// Every rank of a job below its world size; the store checks its own world size when it opens.
bool check_ranks(const ManagerOptions& o) {
  if (o.world_size == 0) {
    PyErr_SetString(PyExc_ValueError, "world_size must be at least 1");
    return false;
  }
  if (o.rank >= o.world_size) {
    PyErr_Format(PyExc_ValueError, "rank %u is outside world_size %u: the ranks of a job run from 0 to %u",
                 static_cast<unsigned>(o.rank), static_cast<unsigned>(o.world_size),
                 static_cast<unsigned>(o.world_size - 1));
    return false;
  }
  return true;
}

Result<std::unique_ptr<Coordinator>> open_store(const std::string& root, CoordinatorConfig config) {
  std::error_code error;
  std::filesystem::create_directories(root, error);
  if (error) return fail(TarnwickError::from_errno(error.value(), "creating the store root " + root));
  auto storage = std::make_shared<const LocalStorage>(root, LocalStorage::kBlockSize);
  return Coordinator::open(std::move(storage), std::move(config),
                           {.merger = &DeltaMerger::start_for, .syncer = &RemoteSyncer::start_for,
                            .restore = &restore_store});
}

// A reader of the store at `root` as `rank`; no directory is created, a missing root is a store
// without a manifest.
Result<std::unique_ptr<Coordinator>> open_store_read_only(const std::string& root, std::uint32_t rank) {
  auto storage = std::make_shared<const LocalStorage>(root, LocalStorage::kBlockSize);
  return Coordinator::open_read_only(std::move(storage), rank);
}

// A manager object of `type` that owns `coordinator`.
PyObject* wrap_coordinator(PyTypeObject* type, std::unique_ptr<Coordinator> coordinator) {
  auto state = std::make_unique<ManagerState>(std::move(coordinator));
  PyObject* self = PyBaseObject_Type.tp_alloc(type, 0);
  if (!self) return nullptr;  // the coordinator shuts down as it goes out of scope
  reinterpret_cast<ManagerObject*>(self)->state = state.release();
  return self;
}

PyObject* manager_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    ManagerOptions options;
    if (!parse_options(args, kwargs, options)) return nullptr;
    Result<std::unique_ptr<Coordinator>> opened;
    if (options.read_only) {
      // A reader takes its world size from the store, and no other setting applies to it.
      opened = open_store_read_only(options.storage_root, options.rank);
    } else {
      if (!check_ranks(options) || !check_remote(options)) return nullptr;
      CoordinatorConfig config = config_from(options);
      // A bucket that cannot be used is a mistake in the settings: said now, not by every sync
      // after. Asked without the interpreter lock, which a Python thread serving the endpoint needs.
      if (const auto* bucket = dynamic_cast<const S3Storage*>(config.remote.get())) {
        Status usable = without_gil([&] { return bucket->check_bucket(); });
        if (!usable) return raise_error(usable.error());
      }
      opened = open_store(options.storage_root, std::move(config));
    }
    if (!opened) return raise_error(opened.error());
    return wrap_coordinator(type, std::move(*opened));
  });
}

// Closes the coordinator once the calls in flight have finished (see Coordinator::close); the
// manager is closed afterwards whatever the outcome. Runs without the interpreter lock: the
// background workers may need it to finish (a Python thread serving the remote's endpoint).
Status close_state(ManagerState& state) {
  std::unique_ptr<Coordinator> coordinator = state.take();
  if (!coordinator) return {};
  return coordinator->close();
}

void manager_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  std::unique_ptr<ManagerState> state(reinterpret_cast<ManagerObject*>(self)->state);
  if (state && !state->in_owner()) {
    // A forked child's copy: its coordinator's threads live in the parent only, so it is let go
    // without closing (the child's copy of the lock was closed when it started).
    (void)state.release();
  } else if (state) {
    // A manager that was not closed closes here; a failure nobody could be told of is printed.
    without_gil([&] {
      if (Status closed = close_state(*state); !closed) report_unraised_close_failure(closed.error());
    });
  }
  type->tp_free(self);
  Py_DECREF(type);
}

// ---- Closing -------------------------------------------------------------------------------

PyObject* close_manager(PyObject* self) {
  if (!state_of(self).in_owner()) return raise_forked(state_of(self));
  Status closed = without_gil([&] { return close_state(state_of(self)); });
  if (!closed) return raise_error(closed.error());
  Py_RETURN_NONE;
}

PyObject* enter_block(PyObject* self) {
  if (!state_of(self).in_owner()) return raise_forked(state_of(self));
  if (state_of(self).closed()) return raise_closed();
  return Py_NewRef(self);
}

// Closes; a failure is raised unless an exception is already on its way out of the block, which
// it must not replace: that failure is printed instead. Never suppresses the block's exception.
PyObject* exit_block(PyObject* self, PyObject* args) {
  PyObject* exception_type = nullptr;
  PyObject* exception = nullptr;
  PyObject* traceback = nullptr;
  if (!PyArg_UnpackTuple(args, "__exit__", 3, 3, &exception_type, &exception, &traceback)) return nullptr;
  if (!state_of(self).in_owner()) return raise_forked(state_of(self));
  Status closed = without_gil([&] { return close_state(state_of(self)); });
  if (!closed) {
    if (exception_type == Py_None) return raise_error(closed.error());
    report_unraised_close_failure(closed.error());
  }
  Py_RETURN_FALSE;
}

// ---- Saving --------------------------------------------------------------------------------

PyObject* save_tensors(Coordinator& coordinator, PyObject* args, PyObject* kwargs) {
  static const char* const kKeywords[] = {"step", "tensors", "metadata", nullptr};
  PyObject* step_arg = nullptr;
  PyObject* tensors_arg = nullptr;
  PyObject* metadata_arg = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|O:save_tensors", keywords(kKeywords), &step_arg, &tensors_arg,
                                   &metadata_arg)) {
    return nullptr;
  }
  std::uint64_t step = 0;
  if (!to_u64(step_arg, "step", step) || !check_dict(tensors_arg, "tensors") ||
      !check_dict(metadata_arg, "metadata", /*none_allowed=*/true)) {
    return nullptr;
  }
  CollectedTensors collected;
  Metadata metadata;
  if (!collect_tensors(tensors_arg, collected) || !extract_metadata(metadata_arg, metadata)) return nullptr;

  Result<Uuid> saved = without_gil([&]() -> Result<Uuid> {
    // A save handed to the background gets a shadow copy, after which the caller's tensors are no
    // longer read; a save done within this call reads them where they are (`collected` keeps
    // their owners alive until it returns).
    std::vector<TensorData> tensors;
    if (coordinator.saves_in_background()) {
      TW_ASSIGN_OR_RETURN(tensors, materialize_tensors(std::move(collected.tensors)));
    } else {
      tensors = borrow_tensors(std::move(collected.tensors));
    }
    if (coordinator.core().config().world_size != 1) {
      return fail(TarnwickError::invalid_config(
          "Multi-rank save requires explicit create_snapshot/save_rank/finalize flow. Use save_rank() instead."));
    }
    const Uuid id = Uuid::random_v4();
    TW_RETURN_IF_ERROR(coordinator.save(id, step, std::move(tensors), std::move(metadata)));
    return id;
  });
  if (!saved) return raise_error(saved.error());
  return id_text(*saved);
}

PyObject* last_queue_wait(Coordinator& coordinator) {
  const std::uint64_t nanos = static_cast<std::uint64_t>(coordinator.last_queue_wait().count());
  constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;
  const double seconds = static_cast<double>(nanos / kNanosPerSecond) +
                         static_cast<double>(nanos % kNanosPerSecond) / static_cast<double>(kNanosPerSecond);
  return PyFloat_FromDouble(seconds);
}

PyObject* flush(Coordinator& coordinator) {
  Status flushed = without_gil([&] { return coordinator.flush(); });
  if (!flushed) return raise_error(flushed.error());
  Py_RETURN_NONE;
}

// ---- Loading -------------------------------------------------------------------------------

// Parses the one `snap_id` argument of a method.
bool parse_id_argument(PyObject* args, PyObject* kwargs, const char* format, Uuid& id) {
  static const char* const kKeywords[] = {"snap_id", nullptr};
  PyObject* snap_id = nullptr;
  return PyArg_ParseTupleAndKeywords(args, kwargs, format, keywords(kKeywords), &snap_id) &&
         to_snapshot_id(snap_id, "snap_id", id);
}

// Carries out a planned load: the bytearrays are made with the interpreter lock held, then the
// engine decodes into them with it released, and the plan (with its pins) goes there too.
PyObject* load_planned(Coordinator& coordinator, Result<LoadPlan> plan) {
  if (!plan) return raise_error(plan.error());
  LoadDestinations destinations;
  bool allocated = destinations.allocate(*plan);
  Status loaded = without_gil([&]() -> Status {
    LoadPlan done = std::move(*plan);
    if (!allocated) return {};
    return coordinator.core().load_into(done, destinations.views());
  });
  if (!allocated) return nullptr;
  if (!loaded) return raise_error(loaded.error());
  return destinations.release_result();
}

PyObject* load(Coordinator& coordinator, PyObject* args, PyObject* kwargs) {
  Uuid id;
  if (!parse_id_argument(args, kwargs, "O:load", id)) return nullptr;
  return load_planned(coordinator, without_gil([&] { return coordinator.plan_load(id); }));
}

PyObject* load_latest(Coordinator& coordinator) {
  Result<LoadPlan> plan = without_gil([&] { return coordinator.plan_load_latest(); });
  if (!plan) return raise_error(plan.error());
  PyRef id(id_text(plan->id()));
  if (!id) return nullptr;
  PyRef tensors(load_planned(coordinator, std::move(plan)));
  if (!tensors) return nullptr;
  return PyTuple_Pack(2, id.get(), tensors.get());
}

// The optional `rank` keyword of the loads of named tensors: None (or absent) for this
// process's rank.
bool to_optional_rank(PyObject* value, std::optional<std::uint32_t>& rank) {
  if (!value || value == Py_None) return true;
  std::uint32_t number = 0;
  if (!to_u32(value, "rank", number)) return false;
  rank = number;
  return true;
}

PyObject* load_tensors(Coordinator& coordinator, PyObject* args, PyObject* kwargs) {
  static const char* const kKeywords[] = {"snap_id", "names", "rank", nullptr};
  PyObject* snap_id = nullptr;
  PyObject* names_arg = nullptr;
  PyObject* rank_arg = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|$O:load_tensors", keywords(kKeywords), &snap_id, &names_arg,
                                   &rank_arg)) {
    return nullptr;
  }
  std::vector<std::string> names;
  Uuid id;
  std::optional<std::uint32_t> rank;
  if (!to_string_list(names_arg, "names", names) || !to_snapshot_id(snap_id, "snap_id", id) ||
      !to_optional_rank(rank_arg, rank)) {
    return nullptr;
  }
  return load_planned(coordinator, without_gil([&] { return coordinator.plan_load_tensors(id, names, rank); }));
}

// The destination of one tensor of load_into: the caller's memory, whose shape and dtype must be
// the stored tensor's as handed over. False with a Python exception set otherwise.
bool check_destination(const PendingTensor& destination, const TensorEntry& stored_entry) {
  const std::string& dtype = stored_entry.original_dtype.value_or(stored_entry.dtype);
  const std::vector<std::uint64_t>& shape = stored_entry.shape;
  if (dtype != destination.dtype || shape != destination.shape) {
    auto shape_text = [](const std::vector<std::uint64_t>& shape) {
      std::string text = "[";
      for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
      return text + "]";
    };
    PyErr_SetString(PyExc_ValueError, ("tensor '" + destination.name + "': the snapshot holds " + dtype + " " +
                                       shape_text(shape) + ", the destination is " + destination.dtype + " " +
                                       shape_text(destination.shape))
                                          .c_str());
    return false;
  }
  return true;
}

// Decodes the named tensors of a snapshot (None: the latest) straight into the caller's CPU
// tensors, checked as every load is; returns the snapshot's id. Every destination is checked
// before a byte is read, and nothing else is allocated for the results.
PyObject* load_into(Coordinator& coordinator, PyObject* args, PyObject* kwargs) {
  static const char* const kKeywords[] = {"snap_id", "tensors", "rank", nullptr};
  PyObject* snap_id = nullptr;
  PyObject* tensors = nullptr;
  PyObject* rank_arg = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|$O:load_into", keywords(kKeywords), &snap_id, &tensors,
                                   &rank_arg)) {
    return nullptr;
  }
  std::optional<std::uint32_t> rank;
  if (!to_optional_rank(rank_arg, rank)) return nullptr;
  if (!PyDict_Check(tensors)) {
    PyErr_SetString(PyExc_TypeError, "tensors must be a dict of name -> torch.Tensor");
    return nullptr;
  }
  Uuid id;
  if (snap_id == Py_None) {
    Result<Uuid> latest = without_gil([&]() -> Result<Uuid> {
      TW_RETURN_IF_ERROR(coordinator.flush());
      return coordinator.core().latest_id();
    });
    if (!latest) return raise_error(latest.error());
    id = *latest;
  } else if (!to_snapshot_id(snap_id, "snap_id", id)) {
    return nullptr;
  }
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  for (Py_ssize_t at = 0; PyDict_Next(tensors, &at, &key, &value);) {
    if (PyTuple_Check(value) || PyBytes_Check(value)) {
      PyErr_SetString(PyExc_TypeError, "load_into writes into torch tensors, not into tuples or bytes");
      return nullptr;
    }
  }
  CollectedTensors destinations;
  if (!collect_tensors(tensors, destinations)) return nullptr;
  if (!destinations.resolved_views.empty()) {
    PyErr_SetString(PyExc_ValueError, "load_into cannot write through a conjugate or negative view; "
                                      "load into a plain tensor");
    return nullptr;
  }
  // Planned once, by name; every destination is checked against the entry it is planned from
  // before a byte is read.
  std::vector<std::string> names;
  names.reserve(destinations.tensors.size());
  for (const PendingTensor& destination : destinations.tensors) names.push_back(destination.name);
  std::vector<std::string> absent;
  Result<LoadPlan> plan = without_gil([&] { return coordinator.plan_load_tensors(id, names, rank, &absent); });
  if (!plan) return raise_error(plan.error());
  if (!absent.empty()) {
    PyErr_SetString(PyExc_KeyError, ("tensor '" + absent.front() + "' is not in snapshot " + id.to_string() +
                                     thinned_note(plan->snapshot()))
                                        .c_str());
    return nullptr;
  }
  // The names of a dict are distinct, so the plan has one result per destination, in their order.
  if (plan->tensors().size() != destinations.tensors.size()) programming_error("load_into planned other results");
  for (std::size_t i = 0; i < destinations.tensors.size(); ++i) {
    if (!check_destination(destinations.tensors[i], plan->entry_of(i))) return nullptr;
  }
  Status loaded = without_gil([&]() -> Status {
    std::vector<MutableByteView> views;
    views.reserve(destinations.tensors.size());
    for (std::size_t i = 0; i < destinations.tensors.size(); ++i) {
      const PlannedTensor& planned = plan->tensors()[i];
      const ByteView* borrowed = std::get_if<ByteView>(&destinations.tensors[i].data);
      const ByteView memory = borrowed ? *borrowed : ByteView{};
      if (!borrowed || memory.size() != planned.size) {
        return fail(TarnwickError::invalid_config("tensor '" + planned.name + "': the destination holds " +
                                                  std::to_string(memory.size()) + " bytes, the snapshot " +
                                                  std::to_string(planned.size)));
      }
      // The caller handed these tensors over to be written: their memory is theirs, not ours.
      views.emplace_back(const_cast<std::byte*>(memory.data()), memory.size());
    }
    return coordinator.core().load_into(*plan, views);
  });
  if (!loaded) return raise_error(loaded.error());
  return id_text(id);
}

// ---- Inspecting ----------------------------------------------------------------------------

PyObject* describe(Coordinator& coordinator, PyObject* args, PyObject* kwargs) {
  Uuid id;
  if (!parse_id_argument(args, kwargs, "O:describe", id)) return nullptr;
  auto described = without_gil([&] { return coordinator.describe(id); });
  if (!described) return raise_error(described.error());
  return description(*described);
}

PyObject* describe_latest(Coordinator& coordinator) {
  auto described = without_gil([&] { return coordinator.describe_latest(); });
  if (!described) return raise_error(described.error());
  return description(*described);
}

PyObject* list_snapshots(Coordinator& coordinator) {
  auto infos = without_gil([&] { return coordinator.list_snapshots(); });
  return snapshot_list(infos);
}

// ---- Pins ------------------------------------------------------------------------------------

bool parse_step(PyObject* args, PyObject* kwargs, const char* format, std::uint64_t& step) {
  static const char* const kKeywords[] = {"step", nullptr};
  PyObject* step_arg = nullptr;
  return PyArg_ParseTupleAndKeywords(args, kwargs, format, keywords(kKeywords), &step_arg) &&
         to_u64(step_arg, "step", step);
}

// The pin operations first wait for queued saves (so that the step just saved can be pinned).
// A save another thread queues can hold them up again, so the whole coordinator call runs with
// the interpreter lock released and other Python threads keep running while it waits.
PyObject* pin(Coordinator& coordinator, PyObject* args, PyObject* kwargs) {
  std::uint64_t step = 0;
  if (!parse_step(args, kwargs, "O:pin", step)) return nullptr;
  auto changed = without_gil([&] { return coordinator.pin(step); });
  if (!changed) return raise_error(changed.error());
  return PyBool_FromLong(*changed);
}

PyObject* unpin(Coordinator& coordinator, PyObject* args, PyObject* kwargs) {
  std::uint64_t step = 0;
  if (!parse_step(args, kwargs, "O:unpin", step)) return nullptr;
  auto changed = without_gil([&] { return coordinator.unpin(step); });
  if (!changed) return raise_error(changed.error());
  return PyBool_FromLong(*changed);
}

PyObject* pinned_steps(Coordinator& coordinator) {
  const std::vector<std::uint64_t> steps = without_gil([&] { return coordinator.pinned_steps(); });
  PyRef list(PyList_New(static_cast<Py_ssize_t>(steps.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    PyObject* step = PyLong_FromUnsignedLongLong(steps[i]);
    if (!step) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), step);
  }
  return list.release();
}

// The snapshots retention drops now (or, with dry_run, would drop), described as list_snapshots
// describes them.
PyObject* prune(Coordinator& coordinator, PyObject* args, PyObject* kwargs) {
  static const char* const kKeywords[] = {"dry_run", nullptr};
  int dry_run = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$p:prune", keywords(kKeywords), &dry_run)) return nullptr;
  Result<std::vector<SnapshotInfo>> dropped = without_gil([&]() -> Result<std::vector<SnapshotInfo>> {
    if (!dry_run) return coordinator.prune();
    TW_ASSIGN_OR_RETURN(const RetentionPlan plan, coordinator.retention_plan());
    std::vector<SnapshotInfo> infos = coordinator.list_snapshots();
    std::erase_if(infos, [&](const SnapshotInfo& info) {
      return std::find(plan.dropped.begin(), plan.dropped.end(), info.id) == plan.dropped.end();
    });
    return infos;
  });
  if (!dropped) return raise_error(dropped.error());
  return snapshot_list(*dropped);
}

PyObject* format_version(Coordinator& coordinator) {
  const std::uint32_t format = without_gil([&] { return coordinator.format_version(); });
  return PyLong_FromUnsignedLong(format);
}

// The JSON text of one rank's entry of a snapshot, for the command's listings.
PyObject* rank_entry(Coordinator& coordinator, PyObject* args, PyObject* kwargs) {
  static const char* const kKeywords[] = {"snap_id", "rank", nullptr};
  PyObject* id_arg = nullptr;
  PyObject* rank_arg = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:_rank_entry", keywords(kKeywords), &id_arg, &rank_arg)) {
    return nullptr;
  }
  Uuid id;
  std::uint32_t rank = 0;
  if (!to_snapshot_id(id_arg, "snap_id", id) || !to_u32(rank_arg, "rank", rank)) return nullptr;
  Result<std::string> text = without_gil([&] { return coordinator.rank_entry_text(id, rank); });
  if (!text) return raise_error(text.error());
  return PyUnicode_FromStringAndSize(text->data(), static_cast<Py_ssize_t>(text->size()));
}

PyObject* convert_format(Coordinator& coordinator, PyObject* args, PyObject* kwargs) {
  static const char* const kKeywords[] = {"format_version", nullptr};
  PyObject* format_arg = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:convert_format", keywords(kKeywords), &format_arg)) return nullptr;
  std::uint32_t format = 0;
  if (!to_u32(format_arg, "format_version", format)) return nullptr;
  Status converted = without_gil([&] { return coordinator.convert_format(format); });
  if (!converted) return raise_error(converted.error());
  Py_RETURN_NONE;
}

// ---- Multi-rank snapshots ------------------------------------------------------------------

// Holds the interpreter lock throughout, file writes included.
PyObject* create_snapshot(Coordinator& coordinator, PyObject* args, PyObject* kwargs) {
  static const char* const kKeywords[] = {"step", "metadata", nullptr};
  PyObject* step_arg = nullptr;
  PyObject* metadata_arg = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:create_snapshot", keywords(kKeywords), &step_arg,
                                   &metadata_arg)) {
    return nullptr;
  }
  std::uint64_t step = 0;
  Metadata metadata;
  if (!to_u64(step_arg, "step", step) || !check_dict(metadata_arg, "metadata", /*none_allowed=*/true) ||
      !extract_metadata(metadata_arg, metadata)) {
    return nullptr;
  }
  auto created = coordinator.create_snapshot(step, std::move(metadata));
  if (!created) return raise_error(created.error());
  return id_text(*created);
}

PyObject* save_rank(Coordinator& coordinator, PyObject* args, PyObject* kwargs) {
  static const char* const kKeywords[] = {"snap_id", "tensors", nullptr};
  PyObject* snap_id = nullptr;
  PyObject* tensors_arg = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:save_rank", keywords(kKeywords), &snap_id, &tensors_arg)) {
    return nullptr;
  }
  Uuid id;
  if (!to_snapshot_id(snap_id, "snap_id", id) || !check_dict(tensors_arg, "tensors")) return nullptr;
  CollectedTensors collected;
  if (!collect_tensors(tensors_arg, collected)) return nullptr;
  // The rank's pack is written within this call, so the tensors are read where they are, as a
  // save_tensors done within its call reads them.
  Status saved = without_gil([&]() -> Status {
    return coordinator.save_rank(id, borrow_tensors(std::move(collected.tensors)));
  });
  if (!saved) return raise_error(saved.error());
  Py_RETURN_NONE;
}

// Holds the interpreter lock throughout, file reads and writes included.
PyObject* finalize_snapshot(Coordinator& coordinator, PyObject* args, PyObject* kwargs) {
  Uuid id;
  if (!parse_id_argument(args, kwargs, "O:finalize_snapshot", id)) return nullptr;
  Status finalized = coordinator.finalize_snapshot(id);
  if (!finalized) return raise_error(finalized.error());
  Py_RETURN_NONE;
}

// Reads every pack of the round and checks its stored bytes, so the interpreter lock is released.
PyObject* settle_snapshot(Coordinator& coordinator, PyObject* args, PyObject* kwargs) {
  Uuid id;
  if (!parse_id_argument(args, kwargs, "O:settle_snapshot", id)) return nullptr;
  Result<bool> settled = without_gil([&] { return coordinator.settle_round(id); });
  if (!settled) return raise_error(settled.error());
  return PyBool_FromLong(*settled ? 1 : 0);
}

// May wait for readers of the snapshot, with the interpreter lock released.
PyObject* remove_snapshot(Coordinator& coordinator, PyObject* args, PyObject* kwargs) {
  Uuid id;
  if (!parse_id_argument(args, kwargs, "O:remove_snapshot", id)) return nullptr;
  Status removed = without_gil([&] { return coordinator.remove_snapshot(id); });
  if (!removed) return raise_error(removed.error());
  Py_RETURN_NONE;
}

// ---- Merging ------------------------------------------------------------------------------

// Waits for queued saves, then for the merger's answer, with the interpreter lock released: a
// forced merge may take minutes, and training threads keep running meanwhile.
PyObject* merge_now(Coordinator& coordinator) {
  Status merged = without_gil([&] { return coordinator.merge_now(); });
  if (!merged) return raise_error(merged.error());
  Py_RETURN_NONE;
}

// ---- The remote ------------------------------------------------------------------------------

// Waits for queued saves, then for the syncer's answer, with the interpreter lock released: a
// whole sync may move gigabytes.
PyObject* sync_now(Coordinator& coordinator) {
  Status synced = without_gil([&] { return coordinator.sync_now(); });
  if (!synced) return raise_error(synced.error());
  Py_RETURN_NONE;
}

// Only queues the request, so the interpreter lock stays held.
PyObject* sync_prefix(Coordinator& coordinator, PyObject* args, PyObject* kwargs) {
  static const char* const kKeywords[] = {"prefix", nullptr};
  PyObject* prefix_arg = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:sync_prefix", keywords(kKeywords), &prefix_arg)) return nullptr;
  std::string prefix;
  if (!to_string(prefix_arg, "prefix", prefix)) return nullptr;
  Status queued = coordinator.sync_prefix(std::move(prefix));
  if (!queued) return raise_error(queued.error());
  Py_RETURN_NONE;
}

PyObject* restore_from_remote(Coordinator& coordinator) {
  Result<bool> restored = without_gil([&] { return coordinator.restore_from_remote(); });
  if (!restored) return raise_error(restored.error());
  return PyBool_FromLong(*restored ? 1 : 0);
}

// ---- The type ------------------------------------------------------------------------------

// Method entry points: each runs its body behind `guarded`, as one call of the open manager's
// coordinator.
template <PyObject* (*Method)(Coordinator&, PyObject*, PyObject*)>
PyObject* with_arguments(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    CoordinatorCall call(self);
    return call ? Method(*call, args, kwargs) : nullptr;
  });
}

template <PyObject* (*Method)(Coordinator&)>
PyObject* without_arguments(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    CoordinatorCall call(self);
    return call ? Method(*call) : nullptr;
  });
}

template <PyObject* (*Method)(Coordinator&, PyObject*, PyObject*)>
PyMethodDef method_with_arguments(const char* name, const char* doc) {
  auto entry = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&with_arguments<Method>));
  return {name, entry, METH_VARARGS | METH_KEYWORDS, doc};
}

template <PyObject* (*Method)(Coordinator&)>
PyMethodDef method_without_arguments(const char* name, const char* doc) {
  return {name, &without_arguments<Method>, METH_NOARGS, doc};
}

// The methods about the manager itself, usable once it is closed.
template <PyObject* (*Method)(PyObject*)>
PyObject* on_manager(PyObject* self, PyObject*) {
  return guarded([&] { return Method(self); });
}

PyObject* exit_block_entry(PyObject* self, PyObject* args) {
  return guarded([&] { return exit_block(self, args); });
}

PyMethodDef kMethods[] = {
    method_with_arguments<save_tensors>("save_tensors",
        "save_tensors($self, step, tensors, metadata=None)\n--\n\n"
        "Save a checkpoint (single-rank mode).\n"
        "\n"
        "Values may be `(shape, dtype, bytes)` tuples or `torch.Tensor` objects.\n"
        "A tensor is read through `data_ptr()` with the GIL released, so its\n"
        "storage must not be mutated, resized or freed for the duration of this\n"
        "call — the calling thread is blocked inside it, so only another Python\n"
        "thread can do that. See the stub in `tarnwick.pyi` for the contract as\n"
        "users see it."),
    method_without_arguments<last_queue_wait>("last_queue_wait",
        "last_queue_wait($self)\n--\n\n"
        "Seconds the last `save_tensors` spent waiting for the previous save.\n"
        "\n"
        "Call it straight after `save_tensors`, on the same thread, and it\n"
        "describes that call. See `Coordinator::last_queue_wait` for what the\n"
        "number is and why it is worth having apart: a caller timing its own\n"
        "save sees the shadow copy and this wait as one duration, and they have\n"
        "different causes and different remedies. `TARNWICK_PROFILE=1` prints it\n"
        "too, but a log line is not available to a program."),
    method_without_arguments<flush>("flush",
        "flush($self)\n--\n\n"
        "Block until any in-flight background save completes.\n"
        "Raises if the background save failed."),
    method_with_arguments<load>("load",
        "load($self, snap_id)\n--\n\n"
        "Load a snapshot. Returns dict of tensor_name → bytearray."),
    method_without_arguments<load_latest>("load_latest",
        "load_latest($self)\n--\n\n"
        "Load the latest snapshot."),
    method_with_arguments<load_tensors>("load_tensors",
        "load_tensors($self, snap_id, names, *, rank=None)\n--\n\n"
        "Load only the named tensors. Returns dict of tensor_name → bytearray.\n"
        "rank: another rank's tensors of the snapshot (None: this manager's rank)."),
    method_with_arguments<load_into>("load_into",
        "load_into($self, snap_id, tensors, *, rank=None)\n--\n\n"
        "Decode the named tensors of a snapshot (None: the latest) into the given\n"
        "writable, contiguous CPU torch tensors of the stored shapes and dtypes.\n"
        "rank: another rank's tensors of the snapshot (None: this manager's rank).\n"
        "Returns the snapshot's id."),
    method_with_arguments<describe>("describe",
        "describe($self, snap_id)\n--\n\n"
        "What a snapshot holds, without reading any of it."),
    method_without_arguments<describe_latest>("describe_latest",
        "describe_latest($self)\n--\n\n"
        "The newest finalized snapshot, described rather than loaded."),
    method_without_arguments<list_snapshots>("list_snapshots",
        "list_snapshots($self)\n--\n\n"
        "List all finalized snapshots."),
    method_with_arguments<pin>("pin", "pin($self, step)\n--\n\n"),
    method_with_arguments<unpin>("unpin", "unpin($self, step)\n--\n\n"),
    method_without_arguments<pinned_steps>("pinned_steps", "pinned_steps($self)\n--\n\n"),
    method_with_arguments<prune>("prune",
        "prune($self, *, dry_run=False)\n--\n\n"
        "Apply retention now, as after a save, and return the snapshots it dropped\n"
        "(described as list_snapshots describes them). With dry_run=True nothing\n"
        "changes: the result is what it would drop, and list_snapshots says under\n"
        "\"kept_for\" why each other snapshot stays."),
    method_with_arguments<create_snapshot>("create_snapshot",
        "create_snapshot($self, step, metadata=None)\n--\n\n"
        "Create a new snapshot (multi-rank: rank 0 only)."),
    method_with_arguments<save_rank>("save_rank",
        "save_rank($self, snap_id, tensors)\n--\n\n"
        "Save this rank's tensors into an existing snapshot (multi-rank)."),
    method_with_arguments<finalize_snapshot>("finalize_snapshot",
        "finalize_snapshot($self, snap_id)\n--\n\n"
        "Finalize a snapshot (multi-rank: rank 0 only)."),
    method_with_arguments<settle_snapshot>("settle_snapshot",
        "settle_snapshot($self, snap_id)\n--\n\n"
        "Settle a multi-rank snapshot that was created and never finalized (a save\n"
        "that failed or was given up): finalized when every rank's pack is whole,\n"
        "else removed with its files. Returns True when it was finalized. The\n"
        "writer only; opening a store settles the rounds earlier writers left open."),
    method_with_arguments<remove_snapshot>("remove_snapshot",
        "remove_snapshot($self, snap_id)\n--\n\n"
        "Remove a finalized snapshot and its files (the writer only). Refused while\n"
        "its step is pinned, while another snapshot is a delta on it, or while a\n"
        "save or merge in progress reads it."),
    method_without_arguments<merge_now>("merge_now",
        "merge_now($self)\n--\n\n"
        "Force merge all pending deltas."),
    method_without_arguments<restore_from_remote>("restore_from_remote",
        "restore_from_remote($self)\n--\n\n"
        "Pull this store back from the remote. Returns whether anything came.\n"
        "\n"
        "For a machine that came up without the store it had — replaced after a\n"
        "preemption, or simply given a different rank than last time. Until\n"
        "2026-08-19 the remote was push-only, so the bucket held the checkpoint\n"
        "and no path led back to it."),
    method_without_arguments<sync_now>("sync_now",
        "sync_now($self)\n--\n\n"
        "Push everything to remote storage and wait for it.\n"
        "\n"
        "Raises if the data did not reach the remote, rather than logging and\n"
        "returning: a run whose checkpoints are not leaving the machine should\n"
        "find out while it can still do something about it."),
    method_with_arguments<sync_prefix>("sync_prefix", "sync_prefix($self, prefix)\n--\n\n"),
    method_without_arguments<format_version>("format_version",
        "format_version($self)\n--\n\n"
        "The store's format: 2, or 3 for a store created or converted to it."),
    method_with_arguments<convert_format>("convert_format",
        "convert_format($self, format_version)\n--\n\n"
        "Convert a format-2 store to format 3 in place (the writer only)."),
    method_with_arguments<rank_entry>("_rank_entry", "_rank_entry($self, snap_id, rank)\n--\n\n"),
    {"close", &on_manager<close_manager>, METH_NOARGS,
     "close($self)\n--\n\n"
     "Finish the background work and let another manager write the store.\n"
     "\n"
     "Waits for the queued save, the merger and the syncer (each finishes what it\n"
     "was given), then releases the store. Raises RuntimeError when a background\n"
     "save failed and no call has reported it yet. Afterwards every method raises\n"
     "ValueError; closing again does nothing."},
    {"__enter__", &on_manager<enter_block>, METH_NOARGS, "__enter__($self)\n--\n\n"},
    {"__exit__", &exit_block_entry, METH_VARARGS,
     "__exit__($self, exc_type, exc_value, traceback)\n--\n\n"
     "close(); when the block raised, a close failure is printed, not raised."},
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char kManagerDoc[] =
    "TarnwickManager(storage_root=\"./checkpoints\", compression_level=1, max_full_snapshots=5, "
    "max_deltas_per_full=10, full_every_steps=5000, delta_max_ratio=0.95, world_size=1, rank=0, merge_stride=0, "
    "merge_max_chain=10, rollback_interval_steps=10000, max_rollback_snapshots=3, max_total_snapshots=None, "
    "s3_bucket=None, s3_region=\"us-east-1\", s3_prefix=\"\", s3_endpoint=None, s3_access_key=None, "
    "s3_secret_key=None, s3_path_style=False, sync_every_n_saves=100, save_dtype=None, async_save=True, "
    "keep_base_in_memory=True, read_only=False, format_version=2, allow_world_size_change=False, "
    "keep_every_n_steps=None, keep_every_seconds=None, history_keep=None)\n--\n\n"
    "High-performance checkpoint manager for ML training.\n"
    "\n"
    "Rank 0 opens the store as its one writer and holds it until closed: opening a\n"
    "store another live manager writes raises RuntimeError naming that manager's\n"
    "process. Other ranks take no lock. A store keeps the world_size it was created\n"
    "with; opening it with another one raises RuntimeError, unless\n"
    "allow_world_size_change=True (a job resumed on another number of ranks that\n"
    "reads its state resharded, as tarnwick.dcp does): the store then takes the new\n"
    "world size with the first snapshot the job finalizes. With read_only=True\n"
    "the manager reads an existing store as `rank` beside any writer: no recovery,\n"
    "no lock, nothing created, every change refused; the world size is the store's\n"
    "and the other settings do not apply.\n"
    "\n"
    "keep_every_n_steps=N keeps every snapshot whose step is a multiple of N, and\n"
    "keep_every_seconds=S one snapshot per S seconds of saving (by creation time),\n"
    "beside what the caps keep and without counting against them. With\n"
    "history_keep=[\"model/*\", ...] (patterns over tensor names, as save_dtype's),\n"
    "the merger rewrites a snapshot kept only for history (never a pinned one, nor\n"
    "one of the newest max_full_snapshots fulls and their deltas) as a full\n"
    "snapshot of the tensors they match, marked \"thinned\"; merge_now() finishes\n"
    "what is due. The writer records these options in the store's keep.json, so\n"
    "that later openings (and the tarnwick command) follow them; None keeps what is\n"
    "recorded, 0 (or []) turns one off.\n"
    "\n"
    "Close it with close() or a `with` block, which finish the background work and\n"
    "raise a background save failure nobody was told of.";

PyType_Slot kManagerSlots[] = {
    {Py_tp_doc, const_cast<char*>(kManagerDoc)},
    {Py_tp_new, reinterpret_cast<void*>(manager_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(manager_dealloc)},
    {Py_tp_methods, kMethods},
    {0, nullptr},
};

PyType_Spec kManagerSpec = {
    .name = "tarnwick.TarnwickManager",
    .basicsize = sizeof(ManagerObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = kManagerSlots,
};

}  // namespace

PyObject* create_manager_type(PyObject* module) { return PyType_FromModuleAndSpec(module, &kManagerSpec, nullptr); }

}  // namespace tarnwick::python
