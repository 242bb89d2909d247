// GPM: samples of a GPU's (or a GPU instance's) performance counters, and the metrics
// between two samples, averaged over the time between them from the scenario's values.
#include <pthread.h>

#include <map>
#include <memory>
#include <mutex>

#include "state.h"

namespace simnvml {
namespace {

struct GpmSample {
  bool taken = false;
  unsigned int gpu = 0;
  std::optional<unsigned int> gpu_instance;            // its id, for a GPU instance's sample
  double at = 0;                                       // seconds of simulated time
  std::array<double, kGpmMetrics.size()> integrals{};  // value × seconds since 0
};

// Every sample allocated and not yet freed: a handle that is not one of them is refused
// rather than followed.
struct Samples {
  std::mutex lock;
  std::map<const void*, std::unique_ptr<GpmSample>> live;
};

Samples& samples() {
  static Samples instance;
  return instance;
}

// Held across fork, so that a child never inherits it held by a thread it lacks.
void lock_samples() { samples().lock.lock(); }
void unlock_samples() { samples().lock.unlock(); }
[[maybe_unused]] const int fork_handlers =
    pthread_atfork(lock_samples, unlock_samples, unlock_samples);

GpmSample* sample_of(const void* handle) {
  const auto found = samples().live.find(handle);
  return found == samples().live.end() ? nullptr : found->second.get();
}

// Two samples closer than this hold the same counters: NVML refreshes them every 100 ms.
constexpr double kShortestInterval = 0.1;

nvmlReturn_t take_sample(const GpmTracks& tracks, unsigned int gpu,
                         std::optional<unsigned int> gpu_instance, nvmlGpmSample_t handle) {
  const std::lock_guard<std::mutex> lock(samples().lock);
  GpmSample* sample = sample_of(handle);
  if (sample == nullptr) {
    return NVML_ERROR_INVALID_ARGUMENT;
  }
  sample->taken = true;
  sample->gpu = gpu;
  sample->gpu_instance = gpu_instance;
  sample->at = now_seconds();
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    const auto& track = tracks[i];
    sample->integrals[i] = track ? track->integral(sample->at) : 0;
  }
  return NVML_SUCCESS;
}

void fill_metric(const GpmSample& first, const GpmSample& second, nvmlGpmMetric_t& metric) {
  const unsigned int id = metric.metricId;
  metric.value = 0;
  metric.metricInfo.shortName = nullptr;
  metric.metricInfo.longName = nullptr;
  metric.metricInfo.unit = nullptr;
  for (std::size_t i = 0; i < kGpmMetrics.size(); ++i) {
    if (kGpmMetrics[i].id == id) {
      metric.nvmlReturn = NVML_SUCCESS;
      metric.value = (second.integrals[i] - first.integrals[i]) / (second.at - first.at);
      // NVML's names are static texts it never expects the caller to change.
      metric.metricInfo.shortName = const_cast<char*>(kGpmMetrics[i].short_name);  // NOLINT
      metric.metricInfo.longName = const_cast<char*>(kGpmMetrics[i].long_name);    // NOLINT
      metric.metricInfo.unit = const_cast<char*>(kGpmMetrics[i].unit);             // NOLINT
      return;
    }
  }
  // An id NVML defines that the simulator has no counter for, or none at all.
  metric.nvmlReturn =
      id > 0 && id < NVML_GPM_METRIC_MAX ? NVML_ERROR_NOT_SUPPORTED : NVML_ERROR_INVALID_ARGUMENT;
}

}  // namespace
}  // namespace simnvml

using simnvml::Gpu;
using simnvml::Op;

SIMNVML_EXPORT nvmlReturn_t nvmlGpmQueryDeviceSupport(nvmlDevice_t device,
                                                      nvmlGpmSupport_t* gpmSupport) {
  return simnvml::device_call(Op::nvmlGpmQueryDeviceSupport, device, simnvml::kAny,
                              [&](const Gpu& gpu, unsigned int) {
                                if (gpmSupport == nullptr) {
                                  return NVML_ERROR_INVALID_ARGUMENT;
                                }
                                if (gpmSupport->version != NVML_GPM_SUPPORT_VERSION) {
                                  return NVML_ERROR_ARGUMENT_VERSION_MISMATCH;
                                }
                                gpmSupport->isSupportedDevice = gpu.gpm_supported ? 1 : 0;
                                return NVML_SUCCESS;
                              });
}

SIMNVML_EXPORT nvmlReturn_t nvmlGpmSampleAlloc(nvmlGpmSample_t* gpmSample) {
  return simnvml::system_call(Op::nvmlGpmSampleAlloc, [&] {
    if (gpmSample == nullptr) {
      return NVML_ERROR_INVALID_ARGUMENT;
    }
    auto sample = std::make_unique<simnvml::GpmSample>();
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): handles are opaque.
    *gpmSample = reinterpret_cast<nvmlGpmSample_t>(sample.get());
    const std::lock_guard<std::mutex> lock(simnvml::samples().lock);
    simnvml::samples().live.emplace(sample.get(), std::move(sample));
    return NVML_SUCCESS;
  });
}

SIMNVML_EXPORT nvmlReturn_t nvmlGpmSampleFree(nvmlGpmSample_t gpmSample) {
  return simnvml::system_call(Op::nvmlGpmSampleFree, [&] {
    const std::lock_guard<std::mutex> lock(simnvml::samples().lock);
    return simnvml::samples().live.erase(gpmSample) == 1 ? NVML_SUCCESS
                                                         : NVML_ERROR_INVALID_ARGUMENT;
  });
}

SIMNVML_EXPORT nvmlReturn_t nvmlGpmSampleGet(nvmlDevice_t device, nvmlGpmSample_t gpmSample) {
  return simnvml::device_call(
      Op::nvmlGpmSampleGet, device, simnvml::kAny, [&](const Gpu& gpu, unsigned int index) {
        if (!gpu.gpm_supported) {
          return NVML_ERROR_NOT_SUPPORTED;
        }
        return simnvml::take_sample(gpu.gpm, index, std::nullopt, gpmSample);
      });
}

SIMNVML_EXPORT nvmlReturn_t nvmlGpmMigSampleGet(nvmlDevice_t device, unsigned int gpuInstanceId,
                                                nvmlGpmSample_t gpmSample) {
  return simnvml::device_call(Op::nvmlGpmMigSampleGet, device, static_cast<int>(gpuInstanceId),
                              [&](const Gpu& gpu, unsigned int index) {
                                if (!gpu.gpm_supported || gpu.mig_mode != 1U) {
                                  return NVML_ERROR_NOT_SUPPORTED;
                                }
                                for (const simnvml::GpuInstance& instance : gpu.gpu_instances) {
                                  if (instance.id == gpuInstanceId) {
                                    return simnvml::take_sample(instance.gpm, index, gpuInstanceId,
                                                                gpmSample);
                                  }
                                }
                                return NVML_ERROR_NOT_FOUND;
                              });
}

// Reads and writes metrics[0 .. numMetrics) only: callers compiled against older
// headers have a shorter metrics[] than ours, under the same record version.
SIMNVML_EXPORT nvmlReturn_t nvmlGpmMetricsGet(nvmlGpmMetricsGet_t* metricsGet) {
  return simnvml::system_call(Op::nvmlGpmMetricsGet, [&] {
    if (metricsGet == nullptr) {
      return NVML_ERROR_INVALID_ARGUMENT;
    }
    if (metricsGet->version != NVML_GPM_METRICS_GET_VERSION) {
      return NVML_ERROR_ARGUMENT_VERSION_MISMATCH;
    }
    if (metricsGet->numMetrics > NVML_GPM_METRIC_MAX) {
      return NVML_ERROR_INVALID_ARGUMENT;
    }
    const std::lock_guard<std::mutex> lock(simnvml::samples().lock);
    const simnvml::GpmSample* first = simnvml::sample_of(metricsGet->sample1);
    const simnvml::GpmSample* second = simnvml::sample_of(metricsGet->sample2);
    // Both taken, of the same GPU or GPU instance, the second at least 100 ms later.
    if (first == nullptr || second == nullptr || !first->taken || !second->taken ||
        first->gpu != second->gpu || first->gpu_instance != second->gpu_instance ||
        second->at - first->at < simnvml::kShortestInterval) {
      return NVML_ERROR_INVALID_ARGUMENT;
    }
    for (unsigned int i = 0; i < metricsGet->numMetrics; ++i) {
      simnvml::fill_metric(*first, *second, metricsGet->metrics[i]);  // NOLINT
    }
    return NVML_SUCCESS;
  });
}
