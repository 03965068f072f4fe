// Description of the volunteer's computer as the client reports it in the
// host_info element of init_data.xml: processor, memory, disk, operating
// system, VirtualBox version, the GPUs and other coprocessors, and the OpenCL
// view of the CPU.
//
// Usage: construct a HOST_INFO, then `parse` it from an XML_READER positioned
// just after the <host_info> start tag (it consumes through </host_info>), and
// `write` it back through an IO_STREAM. Every record here is a fixed-size
// value without pointers, so copying one byte for byte is safe; every text
// copied into a record is bounded by its field size. Parse results are 0 or
// ERR_XML_PARSE (end of input before the record's end tag, or a record that
// lacks a required element).
#ifndef TQ_INITDATA_HOST_INFO_H
#define TQ_INITDATA_HOST_INFO_H

#include <type_traits>

struct XML_READER;
struct IO_STREAM;

// Room for the CPU entry plus seven coprocessors.
constexpr int MAX_RSC = 8;
constexpr int MAX_COPROC_INSTANCES = 64;
constexpr int MAX_OPENCL_CPU_PLATFORMS = 4;

// Coprocessor kinds by number, as coproc_type_of gives them.
constexpr int PROC_TYPE_CPU = 0;
constexpr int PROC_TYPE_NVIDIA_GPU = 1;
constexpr int PROC_TYPE_AMD_GPU = 2;
constexpr int PROC_TYPE_INTEL_GPU = 3;
constexpr int PROC_TYPE_MINER_ASIC = 4;
constexpr int NPROC_TYPES = 5;

// 1 for "CUDA" and "NVIDIA", 2 for "ATI", 3 for "intel_gpu", 4 for
// "miner_asic", -1 for anything else (including "CPU").
int coproc_type_of(const char* type);
// "CPU", "NVIDIA", "ATI", "intel_gpu", "miner_asic"; "unknown" otherwise.
const char* coproc_type_name(int type);

struct OPENCL_DEVICE_INFO {
  char name[256];
  char vendor[256];
  unsigned long vendor_id;
  bool available;
  unsigned long long half_fp_config;
  unsigned long long single_fp_config;
  unsigned long long double_fp_config;
  bool endian_little;
  unsigned long long execution_capabilities;
  char extensions[1024];
  unsigned long long global_mem_size;
  unsigned long long local_mem_size;
  unsigned long max_clock_frequency;  // MHz
  unsigned long max_compute_units;
  char opencl_platform_version[64];
  char opencl_device_version[64];
  char opencl_driver_version[32];
  int device_num;
  double peak_flops;
  double opencl_available_ram;
  int opencl_device_index;
  bool warn_bad_cuda;
  // Computed at the end tag: major * 100 + minor of "OpenCL %d.%d".
  int opencl_device_version_int;
  // Computed at the end tag: the number after the last "(" of the device
  // version, times 100, rounded.
  int opencl_driver_revision;

  void clear();
  // Reads elements until the end tag `end_tag` (without slash, e.g.
  // "coproc_opencl"); the start tag has been read by the caller.
  int parse(XML_READER& xp, const char* end_tag);
  // "   <tag>\n", one line per element from name to opencl_driver_version,
  // "   </tag>\n".
  void write(IO_STREAM& out, const char* tag) const;
};

struct OPENCL_CPU_INFO {
  char platform_vendor[256];
  OPENCL_DEVICE_INFO opencl_prop;

  void clear();
  // Element "opencl_cpu_prop"; fails without a platform_vendor.
  int parse(XML_READER& xp);
};

struct PCI_LOCATION {
  int bus_id;
  int device_id;
  int domain_id;

  void clear();
  // Element "pci_info".
  int parse(XML_READER& xp);
};

// The part common to every coprocessor kind.
struct COPROC {
  char type[256];
  int count;
  bool non_gpu;
  double peak_flops;
  bool have_cuda;
  bool have_cal;
  bool have_opencl;
  double available_ram;
  double req_secs;
  double req_instances;
  double estimated_delay;
  int device_nums[MAX_COPROC_INSTANCES];
  OPENCL_DEVICE_INFO opencl_prop;

  // Everything 0 or empty, estimated_delay -1.
  void clear();
  // Generic element "coproc"; fails at the end tag when type is empty.
  int parse(XML_READER& xp);
  // Generic element "<coproc>...</coproc>".
  void write(IO_STREAM& out, bool scheduler_fields) const;
  // The three scheduler lines (req_secs, req_instances, estimated_delay).
  void write_scheduler_fields(IO_STREAM& out) const;
  // The OpenCL part under "coproc_opencl", only when have_opencl is set.
  void write_opencl(IO_STREAM& out) const;
};

struct NVIDIA_COPROC : COPROC {
  int cudaVersion;
  int drvVersion;
  char name[256];
  double totalGlobalMem;
  double sharedMemPerBlock;
  int regsPerBlock;
  int warpSize;
  double memPitch;
  int maxThreadsPerBlock;
  int maxThreadsDim[3];
  int maxGridSize[3];
  int clockRate;  // kHz
  double totalConstMem;
  int major;
  int minor;
  double textureAlignment;
  int deviceOverlap;
  int multiProcessorCount;
  PCI_LOCATION pci_infos[MAX_COPROC_INSTANCES];

  // COPROC::clear, type "NVIDIA", every added field 0.
  void clear();
  // Element "coproc_cuda".
  int parse(XML_READER& xp);
  void write(IO_STREAM& out, bool scheduler_fields) const;
  // Peak speed from the device properties (used when none was given).
  void set_peak_flops();
};

struct ATI_COPROC : COPROC {
  char name[256];
  char CALVersion[50];
  int version_num;
  bool atirt_detected;
  bool amdrt_detected;
  int target;
  int localRAM;  // MB
  int uncachedRemoteRAM;
  int cachedRemoteRAM;
  int engineClock;  // MHz
  int memoryClock;
  int wavefrontSize;
  int numberOfSIMD;
  int doublePrecision;
  int pitch_alignment;
  int surface_alignment;
  int maxResource1DWidth;
  int maxResource2DWidth;
  int maxResource2DHeight;

  // COPROC::clear, type "ATI", every added field 0.
  void clear();
  // Element "coproc_ati".
  int parse(XML_READER& xp);
  void write(IO_STREAM& out, bool scheduler_fields) const;
  void set_peak_flops();
};

struct INTEL_GPU_COPROC : COPROC {
  char name[256];
  char version[50];

  // COPROC::clear, type "intel_gpu", every added field 0.
  void clear();
  // Element "coproc_intel_gpu".
  int parse(XML_READER& xp);
  void write(IO_STREAM& out, bool scheduler_fields) const;
  void set_peak_flops();
};

struct COPROCS {
  int n_rsc;
  // Entry 0 is always the CPU; GPU entries are copies of the common part of
  // the typed records below.
  COPROC coprocs[MAX_RSC];
  NVIDIA_COPROC nvidia;
  ATI_COPROC ati;
  INTEL_GPU_COPROC intel_gpu;

  // All entries and typed records cleared; n_rsc 1 with the CPU entry.
  void clear();
  // Contents of the "coprocs" element through "</coprocs>".
  int parse(XML_READER& xp);
  // "    <coprocs>\n", every entry from index 1 by its kind, "    </coprocs>\n".
  void write(IO_STREAM& out, bool scheduler_fields) const;
  // Appends at index n_rsc; false (entry dropped) when the table is full.
  bool add(const COPROC& c);
};

struct HOST_INFO {
  int timezone;  // seconds east of UTC
  char domain_name[256];
  char ip_addr[256];
  char host_cpid[64];
  int p_ncpus;
  char p_vendor[256];
  char p_model[256];
  char p_features[1024];  // blank-separated, lower case
  double p_fpops;
  double p_iops;
  double p_membw;
  double p_calculated;
  bool p_vm_extensions_disabled;
  double m_nbytes;
  double m_cache;
  double m_swap;
  double d_total;
  double d_free;
  char os_name[256];
  char os_version[256];
  char product_name[256];  // written when set, never parsed
  char mac_address[256];   // written when set, never parsed
  char virtualbox_version[256];
  COPROCS coprocs;
  int opencl_cpu_count;
  OPENCL_CPU_INFO opencl_cpu_prop[MAX_OPENCL_CPU_PLATFORMS];

  HOST_INFO();
  // Zeroes the host description; leaves coprocs as they are.
  void clear();
  // Contents of "host_info" through "</host_info>". With benchmarks_only,
  // only the benchmark fields, p_calculated, p_vm_extensions_disabled and
  // host_cpid are taken.
  int parse(XML_READER& xp, bool benchmarks_only);
  int write(IO_STREAM& out, bool include_net_info, bool include_coprocs) const;
};

static_assert(std::is_trivially_copyable<HOST_INFO>::value, "HOST_INFO is copied byte for byte");

#endif  // TQ_INITDATA_HOST_INFO_H
