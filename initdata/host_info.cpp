// Parsers and writers of the host and coprocessor records.
#include "initdata/host_info.h"

#include <ctype.h>
#include <limits.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "support/error_numbers.h"
#include "support/xml.h"

namespace {

// Escaped form of a text for an element value; sized for the worst case
// (every byte becoming a six-byte reference) so nothing is cut.
std::string escaped(const char* text) {
  size_t n = strlen(text);
  // The buffer starts out as NUL bytes, so its contents read as a valid C string whatever length
  // escape_xml writes. A 10-byte text gets 6 * 10 + 16 = 76 bytes.
  std::string buf(6 * n + 16, '\0');
  escape_xml(text, &buf[0], static_cast<int>(buf.size()));
  // Cuts the string at the first NUL, so its length is that of the escaped text and not that of
  // the padded buffer.
  buf.resize(strlen(buf.c_str()));
  return buf;
}

// Integer products of peak-speed formulas are formed in 32 bits, as on the
// 32-bit platform the records come from; unsigned arithmetic keeps the wrap
// well defined, and the signed view lets a wrapped product fall back.
int32_t product32(uint32_t a, uint32_t b, uint32_t c, uint32_t d = 1) {
  // The product is taken modulo 2^32, and a result of 2^31 or more reads as negative. For example
  // 2 * 192 * 6000000 = 2304000000 becomes -1990967296, which the `x > 0` test in the
  // set_peak_flops methods turns into the default speed.
  return static_cast<int32_t>(a * b * c * d);
}

// Up to three blank-separated decimal numbers; missing ones stay unchanged.
void parse_three_ints(const char* text, int out[3]) {
  // sscanf stops at the first item that is not a number, so "512 256" sets out[0] and out[1] and
  // leaves out[2] as the caller had it.
  sscanf(text, "%d %d %d", &out[0], &out[1], &out[2]);
}

}  // namespace

// The comparison is case-sensitive, and a null type gives -1 like an unknown one. COPROCS::write
// uses the result to pick the typed record to print, so a new kind needs a case there as well as
// here.
int coproc_type_of(const char* type) {
  if (!type) return -1;
  if (!strcmp(type, "CUDA") || !strcmp(type, "NVIDIA")) return PROC_TYPE_NVIDIA_GPU;
  if (!strcmp(type, "ATI")) return PROC_TYPE_AMD_GPU;
  if (!strcmp(type, "intel_gpu")) return PROC_TYPE_INTEL_GPU;
  if (!strcmp(type, "miner_asic")) return PROC_TYPE_MINER_ASIC;
  return -1;
}

// Not an exact inverse of coproc_type_of: "CUDA" maps to 1 and comes back as "NVIDIA", while 0
// gives "CPU" although coproc_type_of does not return 0 for that name. The -1 of an unknown type
// ends in the default case.
const char* coproc_type_name(int type) {
  switch (type) {
    case PROC_TYPE_CPU:
      return "CPU";
    case PROC_TYPE_NVIDIA_GPU:
      return "NVIDIA";
    case PROC_TYPE_AMD_GPU:
      return "ATI";
    case PROC_TYPE_INTEL_GPU:
      return "intel_gpu";
    case PROC_TYPE_MINER_ASIC:
      return "miner_asic";
    default:
      return "unknown";
  }
}

// ---------------------------------------------------------------- OpenCL

void OPENCL_DEVICE_INFO::clear() { memset(this, 0, sizeof(*this)); }

// Takes one tag per pass and offers it to the field readers in turn; a tag that none accepts is
// passed over. Fields without an element keep their old value, so callers clear the record first.
int OPENCL_DEVICE_INFO::parse(XML_READER& xp, const char* end_tag) {
  std::string end = std::string("/") + end_tag;
  while (!xp.read_tag()) {
    if (xp.match_tag(end.c_str())) {
      int major, minor;
      // Done at the end tag because the elements may come in any order. "OpenCL 1.2" gives 1 * 100
      // + 2 = 102. If the text does not have this form, opencl_device_version_int keeps the value
      // it had.
      if (sscanf(opencl_device_version, "OpenCL %d.%d", &major, &minor) == 2) {
        // A version whose number does not fit an int is as unreadable as none.
        long long v = static_cast<long long>(major) * 100 + minor;
        // The sum was formed in long long so that a huge major number cannot overflow before this
        // range check.
        if (v >= INT_MIN && v <= INT_MAX) opencl_device_version_int = static_cast<int>(v);
      }
      // Set first, so that a version without a readable number in parentheses, or with one out of
      // range, ends up as revision 0.
      opencl_driver_revision = 0;
      // The last parenthesis is the one searched for, because a version text may contain earlier
      // ones that do not hold the revision.
      const char* paren = strrchr(opencl_device_version, '(');
      float rev;
      if (paren && sscanf(paren, "(%f", &rev) == 1) {
        // Adding 0.5 before floor rounds to the nearest integer, which float input needs: "(923.1"
        // is read as about 923.09998, times 100 is 92309.998, and plain truncation would give
        // 92309 instead of 92310.
        double r = floor(static_cast<double>(rev) * 100.0 + 0.5);
        // A revision that does not fit an int is as unreadable as none.
        if (isfinite(r) && r >= -2147483648.0 && r <= 2147483647.0) {
          opencl_driver_revision = static_cast<int>(r);
        }
      }
      return 0;
    }
    if (xp.parse_text("name", name, sizeof(name))) continue;
    if (xp.parse_text("vendor", vendor, sizeof(vendor))) continue;
    if (xp.parse_ulong("vendor_id", vendor_id)) continue;
    if (xp.parse_bool("available", available)) continue;
    if (xp.parse_ullong("half_fp_config", half_fp_config)) continue;
    if (xp.parse_ullong("single_fp_config", single_fp_config)) continue;
    if (xp.parse_ullong("double_fp_config", double_fp_config)) continue;
    if (xp.parse_bool("endian_little", endian_little)) continue;
    if (xp.parse_ullong("execution_capabilities", execution_capabilities)) continue;
    if (xp.parse_text("extensions", extensions, sizeof(extensions))) continue;
    if (xp.parse_ullong("global_mem_size", global_mem_size)) continue;
    if (xp.parse_ullong("local_mem_size", local_mem_size)) continue;
    if (xp.parse_ulong("max_clock_frequency", max_clock_frequency)) continue;
    if (xp.parse_ulong("max_compute_units", max_compute_units)) continue;
    if (xp.parse_text("opencl_platform_version", opencl_platform_version,
                      sizeof(opencl_platform_version)))
      continue;
    if (xp.parse_text("opencl_device_version", opencl_device_version,
                      sizeof(opencl_device_version)))
      continue;
    if (xp.parse_text("opencl_driver_version", opencl_driver_version,
                      sizeof(opencl_driver_version)))
      continue;
    // This field and the four after it are read here but not printed by write, so they are lost
    // when a record is written and read back.
    if (xp.parse_int("device_num", device_num)) continue;
    if (xp.parse_double("peak_flops", peak_flops)) continue;
    if (xp.parse_double("opencl_available_ram", opencl_available_ram)) continue;
    if (xp.parse_int("opencl_device_index", opencl_device_index)) continue;
    if (xp.parse_bool("warn_bad_cuda", warn_bad_cuda)) continue;
  }
  // Reached when the input ends before the end tag. The fields read so far stay set, but the two
  // derived numbers have not been computed.
  return ERR_XML_PARSE;
}

// The caller picks the element name, "coproc_opencl" or "opencl_cpu_info", and parse must be given
// the same one to read the block back. The arguments have to follow the order of the format
// string, with tag both first and last.
void OPENCL_DEVICE_INFO::write(IO_STREAM& out, const char* tag) const {
  out.printf(
      "   <%s>\n"
      "      <name>%s</name>\n"
      "      <vendor>%s</vendor>\n"
      "      <vendor_id>%lu</vendor_id>\n"
      "      <available>%d</available>\n"
      "      <half_fp_config>%llu</half_fp_config>\n"
      "      <single_fp_config>%llu</single_fp_config>\n"
      "      <double_fp_config>%llu</double_fp_config>\n"
      "      <endian_little>%d</endian_little>\n"
      "      <execution_capabilities>%llu</execution_capabilities>\n"
      "      <extensions>%s</extensions>\n"
      "      <global_mem_size>%llu</global_mem_size>\n"
      "      <local_mem_size>%llu</local_mem_size>\n"
      "      <max_clock_frequency>%lu</max_clock_frequency>\n"
      "      <max_compute_units>%lu</max_compute_units>\n"
      "      <opencl_platform_version>%s</opencl_platform_version>\n"
      "      <opencl_device_version>%s</opencl_device_version>\n"
      "      <opencl_driver_version>%s</opencl_driver_version>\n"
      "   </%s>\n",
      tag, name, vendor, vendor_id, available ? 1 : 0, half_fp_config, single_fp_config,
      double_fp_config, endian_little ? 1 : 0, execution_capabilities, extensions, global_mem_size,
      local_mem_size, max_clock_frequency, max_compute_units, opencl_platform_version,
      opencl_device_version, opencl_driver_version, tag);
}

void OPENCL_CPU_INFO::clear() { memset(this, 0, sizeof(*this)); }

int OPENCL_CPU_INFO::parse(XML_READER& xp) {
  while (!xp.read_tag()) {
    if (xp.match_tag("/opencl_cpu_prop")) {
      // The vendor is the one required element; a record without an opencl_cpu_info block is
      // accepted and keeps its cleared opencl_prop.
      return platform_vendor[0] ? 0 : ERR_XML_PARSE;
    }
    if (xp.parse_text("platform_vendor", platform_vendor, sizeof(platform_vendor))) continue;
    if (xp.match_tag("opencl_cpu_info")) {
      // The nested call consumes everything through </opencl_cpu_info>, so this loop goes on with
      // the next element of the outer record. It fails only when the input runs out, which is why
      // the error is passed straight up.
      int rc = opencl_prop.parse(xp, "opencl_cpu_info");
      if (rc) return rc;
      continue;
    }
  }
  return ERR_XML_PARSE;
}

void PCI_LOCATION::clear() { memset(this, 0, sizeof(*this)); }

// No element is required: an empty pci_info succeeds and leaves the three numbers as the caller
// set them.
int PCI_LOCATION::parse(XML_READER& xp) {
  while (!xp.read_tag()) {
    if (xp.match_tag("/pci_info")) return 0;
    if (xp.parse_int("bus_id", bus_id)) continue;
    if (xp.parse_int("device_id", device_id)) continue;
    if (xp.parse_int("domain_id", domain_id)) continue;
  }
  return ERR_XML_PARSE;
}

// ---------------------------------------------------------------- COPROC

void COPROC::clear() {
  memset(this, 0, sizeof(*this));
  // Has to follow the memset, which would otherwise put the delay back to 0.
  estimated_delay = -1;
}

int COPROC::parse(XML_READER& xp) {
  char buf[256];
  while (!xp.read_tag()) {
    // An empty type is refused because COPROCS::write chooses the output form of an entry by its
    // type.
    if (xp.match_tag("/coproc")) return type[0] ? 0 : ERR_XML_PARSE;
    if (xp.parse_text("type", type, sizeof(type))) continue;
    if (xp.parse_int("count", count)) continue;
    if (xp.parse_double("req_secs", req_secs)) continue;
    if (xp.parse_double("req_instances", req_instances)) continue;
    if (xp.parse_double("peak_flops", peak_flops)) continue;
    if (xp.parse_text("device_nums", buf, sizeof(buf))) {
      char* p = buf;
      // Reads blank-separated numbers until strtol consumes nothing (end == p) or the array is
      // full. "0 2 3" fills the first three entries; the others keep their cleared 0, which looks
      // the same as device number 0.
      for (int i = 0; i < MAX_COPROC_INSTANCES; i++) {
        char* end;
        long v = strtol(p, &end, 10);
        if (end == p) break;
        device_nums[i] = static_cast<int>(v);
        p = end;
      }
      continue;
    }
    if (xp.parse_bool("non_gpu", non_gpu)) continue;
  }
  return ERR_XML_PARSE;
}

void COPROC::write_scheduler_fields(IO_STREAM& out) const {
  out.printf(
      "   <req_secs>%f</req_secs>\n"
      "   <req_instances>%f</req_instances>\n"
      "   <estimated_delay>%f</estimated_delay>\n",
      req_secs, req_instances, estimated_delay);
}

void COPROC::write_opencl(IO_STREAM& out) const {
  // The flag decides, not the contents: a filled opencl_prop is not printed while have_opencl is
  // false.
  if (have_opencl) opencl_prop.write(out, "coproc_opencl");
}

// Used for entries that have no typed record. The scheduler fields go before the OpenCL block, as
// in the writers of the typed records.
void COPROC::write(IO_STREAM& out, bool scheduler_fields) const {
  out.printf(
      "<coproc>\n"
      "   <type>%s</type>\n"
      "   <count>%d</count>\n",
      type, count);
  if (scheduler_fields) write_scheduler_fields(out);
  write_opencl(out);
  out.printf("</coproc>\n");
}

// ---------------------------------------------------------------- NVIDIA

void NVIDIA_COPROC::clear() {
  // The order of the three steps matters. The memset wipes the base part too, COPROC::clear then
  // sets estimated_delay to -1 but blanks type, and so the type has to be set last.
  memset(this, 0, sizeof(*this));
  COPROC::clear();
  snprintf(type, sizeof(type), "%s", "NVIDIA");
}

void NVIDIA_COPROC::set_peak_flops() {
  double x = 0;
  // A known clock rate selects this formula for good: if multiProcessorCount is 0 the product is 0
  // and the default applies, without a try at the OpenCL numbers.
  if (clockRate) {
    // Both factors depend on the compute capability, major and minor. Majors other than 1, 2 and
    // 3, including an unset 0, take the last branch.
    uint32_t flops_per_clock, cores_per_proc;
    if (major == 1) {
      flops_per_clock = 3;
      cores_per_proc = 8;
    } else if (major == 2) {
      flops_per_clock = 2;
      cores_per_proc = minor == 0 ? 32 : 48;
    } else if (major == 3) {
      flops_per_clock = 2;
      cores_per_proc = 192;
    } else {
      flops_per_clock = 2;
      cores_per_proc = 128;
    }
    // Operations per clock times cores times kHz, with 1000.0 turning kHz into Hz. For major 2,
    // minor 0, clock 1150000 and 14 processors: 2 * 32 * 1150000 = 73600000, times 1000 times 14
    // is 1.0304e12. Only the first three factors can wrap, since the rest is multiplied as double.
    x = product32(flops_per_clock, cores_per_proc, static_cast<uint32_t>(clockRate)) * 1000.0 *
        multiProcessorCount;
  } else if (opencl_prop.max_compute_units) {
    // Estimate from the OpenCL data, with 1e6 turning MHz into Hz: 10 units at 1000 MHz give 10 *
    // 1000 * 16 * 1e6 = 1.6e11. The cast keeps the low 32 bits unsigned, so unlike product32 a
    // wrapped value does not turn negative.
    x = static_cast<uint32_t>(opencl_prop.max_compute_units * opencl_prop.max_clock_frequency *
                              16u) *
        1e6;
  }
  // Zero and negative results both become 5e10, so peak_flops is positive after this call.
  peak_flops = x > 0 ? x : 5e10;
}

int NVIDIA_COPROC::parse(XML_READER& xp) {
  char buf[256];
  // Number of PCI locations stored so far, and the index of the next one.
  int npci = 0;
  while (!xp.read_tag()) {
    if (xp.match_tag("/coproc_cuda")) {
      // Derived values wait for the end tag, when the clock rate, processor count and OpenCL block
      // have been read wherever they stood. A peak_flops of 0 in the input counts as not given.
      if (!peak_flops) set_peak_flops();
      // Likewise, an available_ram of 0 is replaced by the total memory of the device.
      if (!available_ram) available_ram = totalGlobalMem;
      return 0;
    }
    if (xp.parse_int("count", count)) continue;
    if (xp.parse_double("peak_flops", peak_flops)) continue;
    if (xp.parse_bool("have_cuda", have_cuda)) continue;
    if (xp.parse_bool("have_opencl", have_opencl)) continue;
    if (xp.parse_double("available_ram", available_ram)) continue;
    if (xp.parse_double("req_secs", req_secs)) continue;
    if (xp.parse_double("req_instances", req_instances)) continue;
    if (xp.parse_double("estimated_delay", estimated_delay)) continue;
    if (xp.parse_int("cudaVersion", cudaVersion)) continue;
    if (xp.parse_int("drvVersion", drvVersion)) continue;
    if (xp.parse_text("name", name, sizeof(name))) continue;
    if (xp.parse_double("totalGlobalMem", totalGlobalMem)) continue;
    if (xp.parse_double("sharedMemPerBlock", sharedMemPerBlock)) continue;
    if (xp.parse_int("regsPerBlock", regsPerBlock)) continue;
    if (xp.parse_int("warpSize", warpSize)) continue;
    if (xp.parse_double("memPitch", memPitch)) continue;
    if (xp.parse_int("maxThreadsPerBlock", maxThreadsPerBlock)) continue;
    // The three sizes share one element, so they are read as text first and then split. A size
    // that is not there keeps its cleared 0.
    if (xp.parse_text("maxThreadsDim", buf, sizeof(buf))) {
      parse_three_ints(buf, maxThreadsDim);
      continue;
    }
    if (xp.parse_text("maxGridSize", buf, sizeof(buf))) {
      parse_three_ints(buf, maxGridSize);
      continue;
    }
    if (xp.parse_int("clockRate", clockRate)) continue;
    if (xp.parse_double("totalConstMem", totalConstMem)) continue;
    if (xp.parse_int("major", major)) continue;
    if (xp.parse_int("minor", minor)) continue;
    if (xp.parse_double("textureAlignment", textureAlignment)) continue;
    if (xp.parse_int("deviceOverlap", deviceOverlap)) continue;
    if (xp.parse_int("multiProcessorCount", multiProcessorCount)) continue;
    if (xp.match_tag("pci_info")) {
      PCI_LOCATION loc;
      loc.clear();
      // The parse comes first in the condition so that a pci_info element is consumed even when
      // the array is full. Reading into a local record keeps a half-read location out of
      // pci_infos.
      if (!loc.parse(xp) && npci < MAX_COPROC_INSTANCES) pci_infos[npci++] = loc;
      continue;
    }
    if (xp.match_tag("coproc_opencl")) {
      int rc = opencl_prop.parse(xp, "coproc_opencl");
      if (rc) return rc;
      continue;
    }
  }
  return ERR_XML_PARSE;
}

// The type is not printed, because the element name implies it and clear sets it again before
// COPROCS::parse reads the record.
void NVIDIA_COPROC::write(IO_STREAM& out, bool scheduler_fields) const {
  out.printf(
      "<coproc_cuda>\n"
      "   <count>%d</count>\n"
      "   <name>%s</name>\n"
      "   <available_ram>%f</available_ram>\n"
      "   <have_cuda>%d</have_cuda>\n"
      "   <have_opencl>%d</have_opencl>\n",
      count, name, available_ram, have_cuda ? 1 : 0, have_opencl ? 1 : 0);
  if (scheduler_fields) write_scheduler_fields(out);
  out.printf(
      "   <peak_flops>%f</peak_flops>\n"
      "   <cudaVersion>%d</cudaVersion>\n"
      "   <drvVersion>%d</drvVersion>\n"
      "   <totalGlobalMem>%f</totalGlobalMem>\n"
      "   <sharedMemPerBlock>%f</sharedMemPerBlock>\n"
      "   <regsPerBlock>%d</regsPerBlock>\n"
      "   <warpSize>%d</warpSize>\n"
      "   <memPitch>%f</memPitch>\n"
      "   <maxThreadsPerBlock>%d</maxThreadsPerBlock>\n"
      "   <maxThreadsDim>%d %d %d</maxThreadsDim>\n"
      "   <maxGridSize>%d %d %d</maxGridSize>\n"
      "   <clockRate>%d</clockRate>\n"
      "   <totalConstMem>%f</totalConstMem>\n"
      "   <major>%d</major>\n"
      "   <minor>%d</minor>\n"
      "   <textureAlignment>%f</textureAlignment>\n"
      "   <deviceOverlap>%d</deviceOverlap>\n"
      "   <multiProcessorCount>%d</multiProcessorCount>\n",
      peak_flops, cudaVersion, drvVersion, totalGlobalMem, sharedMemPerBlock, regsPerBlock,
      warpSize, memPitch, maxThreadsPerBlock, maxThreadsDim[0], maxThreadsDim[1], maxThreadsDim[2],
      maxGridSize[0], maxGridSize[1], maxGridSize[2], clockRate, totalConstMem, major, minor,
      textureAlignment, deviceOverlap, multiProcessorCount);
  write_opencl(out);
  // PCI locations and scheduler fields exclude each other: one call prints one or the other.
  if (!scheduler_fields) {
    // The number of locations printed follows count, not how many were read, and is capped at the
    // array size. With count 2 and one location read, the second is printed from its cleared
    // zeros. A negative count prints none.
    int n = count < MAX_COPROC_INSTANCES ? count : MAX_COPROC_INSTANCES;
    for (int i = 0; i < n; i++) {
      out.printf(
          "<pci_info>\n"
          "   <bus_id>%d</bus_id>\n"
          "   <device_id>%d</device_id>\n"
          "   <domain_id>%d</domain_id>\n"
          "</pci_info>\n",
          pci_infos[i].bus_id, pci_infos[i].device_id, pci_infos[i].domain_id);
    }
  }
  out.printf("</coproc_cuda>\n");
}

// ---------------------------------------------------------------- ATI

void ATI_COPROC::clear() {
  // The same three steps as in NVIDIA_COPROC::clear, and in the same order for the same reasons.
  memset(this, 0, sizeof(*this));
  COPROC::clear();
  snprintf(type, sizeof(type), "%s", "ATI");
}

void ATI_COPROC::set_peak_flops() {
  double x = 0;
  if (numberOfSIMD) {
    // With 20 SIMD units, a wavefront of 64 and 850 MHz: 20 * 64 * 5 * 850 = 5440000, times 1e6 is
    // 5.44e12. A wavefrontSize or engineClock of 0 makes the product 0 and leads to the default
    // below.
    x = product32(static_cast<uint32_t>(numberOfSIMD), static_cast<uint32_t>(wavefrontSize), 5u,
                  static_cast<uint32_t>(engineClock)) *
        1e6;
  } else if (opencl_prop.max_compute_units) {
    // Used when numberOfSIMD is 0. Here 20 units at 850 MHz give 20 * 850 * 80 * 1e6 = 1.36e12.
    x = static_cast<uint32_t>(opencl_prop.max_compute_units * opencl_prop.max_clock_frequency *
                              80u) *
        1e6;
  }
  peak_flops = x > 0 ? x : 5e10;
}

int ATI_COPROC::parse(XML_READER& xp) {
  while (!xp.read_tag()) {
    if (xp.match_tag("/coproc_ati")) {
      int maj, min, rel;
      // All three numbers are needed; otherwise version_num keeps its cleared 0. "1.4.1848"
      // becomes 1 * 10000000 + 4 * 10000 + 1848 = 10041848, so versions compare as integers while
      // the second part stays below 1000 and the third below 10000.
      if (CALVersion[0] && sscanf(CALVersion, "%d.%d.%d", &maj, &min, &rel) == 3) {
        // Wrapped like the 32-bit product it is; absurd versions stay absurd
        // instead of being undefined.
        version_num =
            static_cast<int>(static_cast<uint32_t>(maj) * 10000000u +
                             static_cast<uint32_t>(min) * 10000u + static_cast<uint32_t>(rel));
      }
      if (!peak_flops) set_peak_flops();
      // Converts MB to bytes, so 1024 gives 1073741824. The factor is a double because 2048 MB
      // would already overflow an int product.
      if (!available_ram) available_ram = localRAM * 1048576.0;
      return 0;
    }
    if (xp.parse_int("count", count)) continue;
    if (xp.parse_double("peak_flops", peak_flops)) continue;
    if (xp.parse_bool("have_cal", have_cal)) continue;
    if (xp.parse_bool("have_opencl", have_opencl)) continue;
    if (xp.parse_double("available_ram", available_ram)) continue;
    if (xp.parse_double("req_secs", req_secs)) continue;
    if (xp.parse_double("req_instances", req_instances)) continue;
    if (xp.parse_double("estimated_delay", estimated_delay)) continue;
    if (xp.parse_text("name", name, sizeof(name))) continue;
    if (xp.parse_text("CALVersion", CALVersion, sizeof(CALVersion))) continue;
    if (xp.parse_bool("amdrt_detected", amdrt_detected)) continue;
    if (xp.parse_bool("atirt_detected", atirt_detected)) continue;
    if (xp.parse_int("target", target)) continue;
    if (xp.parse_int("localRAM", localRAM)) continue;
    if (xp.parse_int("uncachedRemoteRAM", uncachedRemoteRAM)) continue;
    if (xp.parse_int("cachedRemoteRAM", cachedRemoteRAM)) continue;
    if (xp.parse_int("engineClock", engineClock)) continue;
    if (xp.parse_int("memoryClock", memoryClock)) continue;
    if (xp.parse_int("wavefrontSize", wavefrontSize)) continue;
    if (xp.parse_int("numberOfSIMD", numberOfSIMD)) continue;
    int dp;
    // Goes through a local int so that any nonzero value is stored as 1.
    if (xp.parse_int("doublePrecision", dp)) {
      doublePrecision = dp != 0;
      continue;
    }
    if (xp.parse_int("pitch_alignment", pitch_alignment)) continue;
    if (xp.parse_int("surface_alignment", surface_alignment)) continue;
    if (xp.parse_int("maxResource1DWidth", maxResource1DWidth)) continue;
    if (xp.parse_int("maxResource2DWidth", maxResource2DWidth)) continue;
    if (xp.parse_int("maxResource2DHeight", maxResource2DHeight)) continue;
    if (xp.match_tag("coproc_opencl")) {
      int rc = opencl_prop.parse(xp, "coproc_opencl");
      if (rc) return rc;
      continue;
    }
  }
  return ERR_XML_PARSE;
}

void ATI_COPROC::write(IO_STREAM& out, bool scheduler_fields) const {
  out.printf(
      "<coproc_ati>\n"
      "   <count>%d</count>\n"
      "   <name>%s</name>\n"
      "   <available_ram>%f</available_ram>\n"
      "   <have_cal>%d</have_cal>\n"
      "   <have_opencl>%d</have_opencl>\n",
      count, name, available_ram, have_cal ? 1 : 0, have_opencl ? 1 : 0);
  if (scheduler_fields) write_scheduler_fields(out);
  out.printf(
      "   <peak_flops>%f</peak_flops>\n"
      "   <CALVersion>%s</CALVersion>\n"
      "   <target>%d</target>\n"
      "   <localRAM>%d</localRAM>\n"
      "   <uncachedRemoteRAM>%d</uncachedRemoteRAM>\n"
      "   <cachedRemoteRAM>%d</cachedRemoteRAM>\n"
      "   <engineClock>%d</engineClock>\n"
      "   <memoryClock>%d</memoryClock>\n"
      "   <wavefrontSize>%d</wavefrontSize>\n"
      "   <numberOfSIMD>%d</numberOfSIMD>\n"
      "   <doublePrecision>%d</doublePrecision>\n"
      "   <pitch_alignment>%d</pitch_alignment>\n"
      "   <surface_alignment>%d</surface_alignment>\n"
      "   <maxResource1DWidth>%d</maxResource1DWidth>\n"
      "   <maxResource2DWidth>%d</maxResource2DWidth>\n"
      "   <maxResource2DHeight>%d</maxResource2DHeight>\n",
      peak_flops, CALVersion, target, localRAM, uncachedRemoteRAM, cachedRemoteRAM, engineClock,
      memoryClock, wavefrontSize, numberOfSIMD, doublePrecision, pitch_alignment, surface_alignment,
      maxResource1DWidth, maxResource2DWidth, maxResource2DHeight);
  // These two flags are printed as empty elements when set and left out otherwise, unlike the 0 or
  // 1 used for have_cal and have_opencl.
  if (atirt_detected) out.printf("    <atirt_detected/>\n");
  if (amdrt_detected) out.printf("    <amdrt_detected/>\n");
  write_opencl(out);
  out.printf("</coproc_ati>\n");
}

// ---------------------------------------------------------------- Intel GPU

void INTEL_GPU_COPROC::clear() {
  // Wipes the whole record before COPROC::clear and the type, as in the other typed records.
  memset(this, 0, sizeof(*this));
  COPROC::clear();
  snprintf(type, sizeof(type), "%s", "intel_gpu");
}

void INTEL_GPU_COPROC::set_peak_flops() {
  double x = 0;
  // This kind has no clock or unit fields of its own, so the OpenCL block is the sole source. 16
  // units at 1000 MHz give 16 * 1000 * 8 * 1e6 = 1.28e11; without a usable block the default is
  // 4.5e10.
  if (opencl_prop.max_compute_units) {
    x = static_cast<uint32_t>(opencl_prop.max_compute_units * opencl_prop.max_clock_frequency *
                              8u) *
        1e6;
  }
  peak_flops = x > 0 ? x : 4.5e10;
}

int INTEL_GPU_COPROC::parse(XML_READER& xp) {
  while (!xp.read_tag()) {
    if (xp.match_tag("/coproc_intel_gpu")) {
      if (!peak_flops) set_peak_flops();
      // The memory size comes from the nested OpenCL block, which has to be read before this
      // point. If there was none, the value stays 0.
      if (!available_ram) available_ram = static_cast<double>(opencl_prop.global_mem_size);
      return 0;
    }
    if (xp.parse_int("count", count)) continue;
    if (xp.parse_double("peak_flops", peak_flops)) continue;
    if (xp.parse_bool("have_opencl", have_opencl)) continue;
    if (xp.parse_double("available_ram", available_ram)) continue;
    if (xp.parse_double("req_secs", req_secs)) continue;
    if (xp.parse_double("req_instances", req_instances)) continue;
    if (xp.parse_double("estimated_delay", estimated_delay)) continue;
    if (xp.parse_text("name", name, sizeof(name))) continue;
    if (xp.parse_text("version", version, sizeof(version))) continue;
    if (xp.match_tag("coproc_opencl")) {
      int rc = opencl_prop.parse(xp, "coproc_opencl");
      if (rc) return rc;
      continue;
    }
  }
  return ERR_XML_PARSE;
}

void INTEL_GPU_COPROC::write(IO_STREAM& out, bool scheduler_fields) const {
  out.printf(
      "<coproc_intel_gpu>\n"
      "   <count>%d</count>\n"
      "   <name>%s</name>\n"
      "   <available_ram>%f</available_ram>\n"
      "   <have_opencl>%d</have_opencl>\n",
      count, name, available_ram, have_opencl ? 1 : 0);
  if (scheduler_fields) write_scheduler_fields(out);
  out.printf(
      "   <peak_flops>%f</peak_flops>\n"
      "   <version>%s</version>\n",
      peak_flops, version);
  write_opencl(out);
  out.printf("</coproc_intel_gpu>\n");
}

// ---------------------------------------------------------------- COPROCS

void COPROCS::clear() {
  // Clears all MAX_RSC slots, not just those in use, so no old entry is left beyond n_rsc.
  for (COPROC& c : coprocs) c.clear();
  nvidia.clear();
  ati.clear();
  intel_gpu.clear();
  n_rsc = 1;
  // Has to come after the loop, which blanks the type of entry 0.
  snprintf(coprocs[0].type, sizeof(coprocs[0].type), "%s", "CPU");
}

bool COPROCS::add(const COPROC& c) {
  // Rejects an index outside the table. After clear, n_rsc is 1, so seven calls succeed and the
  // eighth returns false.
  if (n_rsc < 0 || n_rsc >= MAX_RSC) return false;
  // A typed record passed here is cut down to its COPROC part, so the fields of its own kind stay
  // behind in nvidia, ati or intel_gpu.
  coprocs[n_rsc++] = c;
  return true;
}

int COPROCS::parse(XML_READER& xp) {
  // Starts from an empty table, so a second call replaces the earlier result instead of adding to
  // it.
  clear();
  while (!xp.read_tag()) {
    if (xp.match_tag("/coprocs")) return 0;
    if (xp.match_tag("coproc_cuda")) {
      // Cleared before parsing so that values from an earlier element of this kind cannot show
      // through where the new one is silent.
      nvidia.clear();
      if (nvidia.parse(xp)) {
        nvidia.clear();
      } else {
        // Copied after the parse, so the entry already holds the derived peak_flops and
        // available_ram. If the table is full the entry is dropped, but the typed record stays
        // filled.
        add(nvidia);
      }
      continue;
    }
    if (xp.match_tag("coproc_ati")) {
      ati.clear();
      if (ati.parse(xp)) {
        ati.clear();
      } else {
        add(ati);
      }
      continue;
    }
    if (xp.match_tag("coproc_intel_gpu")) {
      intel_gpu.clear();
      if (intel_gpu.parse(xp)) {
        intel_gpu.clear();
      } else {
        add(intel_gpu);
      }
      continue;
    }
    if (xp.match_tag("coproc")) {
      COPROC c;
      c.clear();
      int rc = c.parse(xp);
      // An element without a type fails only at its end tag, so it has been fully consumed. It is
      // reported and dropped, and the loop continues with the next coprocessor.
      if (rc) {
        fprintf(stderr, "failed to parse <coproc>: %d\n", rc);
      } else {
        add(c);
      }
      continue;
    }
  }
  return ERR_XML_PARSE;
}

void COPROCS::write(IO_STREAM& out, bool scheduler_fields) const {
  out.printf("    <coprocs>\n");
  int n = n_rsc < MAX_RSC ? n_rsc : MAX_RSC;
  // Starts at 1 because entry 0 stands for the CPU, which has no element in the list.
  for (int i = 1; i < n; i++) {
    // The three GPU kinds are printed from their typed records, since the table entry lacks their
    // own fields. To change what is written for them, change the typed record and not coprocs[i].
    // Other types, "miner_asic" among them, are printed from the entry itself.
    switch (coproc_type_of(coprocs[i].type)) {
      case PROC_TYPE_AMD_GPU:
        ati.write(out, scheduler_fields);
        break;
      case PROC_TYPE_INTEL_GPU:
        intel_gpu.write(out, scheduler_fields);
        break;
      case PROC_TYPE_NVIDIA_GPU:
        nvidia.write(out, scheduler_fields);
        break;
      default:
        coprocs[i].write(out, scheduler_fields);
        break;
    }
  }
  out.printf("    </coprocs>\n");
}

// ---------------------------------------------------------------- HOST_INFO

HOST_INFO::HOST_INFO() {
  // The coprocessors and the OpenCL CPU slots are cleared here because HOST_INFO::clear does not
  // touch them.
  coprocs.clear();
  for (OPENCL_CPU_INFO& p : opencl_cpu_prop) p.clear();
  clear();
}

void HOST_INFO::clear() {
  timezone = 0;
  // Texts are emptied by their first byte alone, which is enough for readers that stop at the NUL;
  // the bytes after it keep their old content.
  domain_name[0] = 0;
  ip_addr[0] = 0;
  host_cpid[0] = 0;
  p_ncpus = 0;
  p_vendor[0] = 0;
  p_model[0] = 0;
  p_features[0] = 0;
  p_fpops = 0;
  p_iops = 0;
  p_membw = 0;
  p_calculated = 0;
  p_vm_extensions_disabled = false;
  m_nbytes = 0;
  m_cache = 0;
  m_swap = 0;
  d_total = 0;
  d_free = 0;
  os_name[0] = 0;
  os_version[0] = 0;
  product_name[0] = 0;
  mac_address[0] = 0;
  virtualbox_version[0] = 0;
  // Setting the count to 0 is what retires the OpenCL CPU slots; parse clears a slot before it
  // fills it again.
  opencl_cpu_count = 0;
}

// Does not clear the record first, so fields without an element keep their value. That lets a
// benchmarks_only call refresh a few fields of a filled record.
int HOST_INFO::parse(XML_READER& xp, bool benchmarks_only) {
  while (!xp.read_tag()) {
    if (xp.match_tag("/host_info")) return 0;
    if (xp.parse_double("p_fpops", p_fpops)) {
      // The three benchmark results are stored as magnitudes, so an input of -1e9 is kept as 1e9.
      p_fpops = fabs(p_fpops);
      continue;
    }
    if (xp.parse_double("p_iops", p_iops)) {
      p_iops = fabs(p_iops);
      continue;
    }
    if (xp.parse_double("p_membw", p_membw)) {
      p_membw = fabs(p_membw);
      continue;
    }
    if (xp.parse_double("p_calculated", p_calculated)) continue;
    if (xp.parse_bool("p_vm_extensions_disabled", p_vm_extensions_disabled)) continue;
    if (xp.parse_text("host_cpid", host_cpid, sizeof(host_cpid))) continue;
    // The dividing line between the two modes: readers above it run in both, those below only in a
    // full parse. Where a new field is placed decides which mode takes it.
    if (benchmarks_only) continue;

    if (xp.parse_int("timezone", timezone)) continue;
    if (xp.parse_text("domain_name", domain_name, sizeof(domain_name))) continue;
    if (xp.parse_text("ip_addr", ip_addr, sizeof(ip_addr))) continue;
    if (xp.parse_int("p_ncpus", p_ncpus)) continue;
    if (xp.parse_text("p_vendor", p_vendor, sizeof(p_vendor))) continue;
    if (xp.parse_text("p_model", p_model, sizeof(p_model))) continue;
    if (xp.parse_text("p_features", p_features, sizeof(p_features))) {
      // Lower case lets feature names be compared directly. The cast to unsigned char is needed
      // because tolower is undefined for negative values other than EOF, which bytes above 127
      // could give where char is signed.
      for (char* p = p_features; *p; p++) *p = static_cast<char>(tolower((unsigned char)*p));
      continue;
    }
    if (xp.parse_double("m_nbytes", m_nbytes)) continue;
    if (xp.parse_double("m_cache", m_cache)) continue;
    if (xp.parse_double("m_swap", m_swap)) continue;
    if (xp.parse_double("d_total", d_total)) continue;
    if (xp.parse_double("d_free", d_free)) continue;
    if (xp.parse_text("os_name", os_name, sizeof(os_name))) continue;
    if (xp.parse_text("os_version", os_version, sizeof(os_version))) continue;
    if (xp.parse_text("virtualbox_version", virtualbox_version, sizeof(virtualbox_version)))
      continue;
    if (xp.match_tag("coprocs")) {
      // COPROCS::parse empties the table itself, so a later coprocs element replaces an earlier
      // one. Its result does not end the parse of the host.
      coprocs.parse(xp);
      continue;
    }
    if (xp.match_tag("opencl_cpu_prop")) {
      if (opencl_cpu_count < MAX_OPENCL_CPU_PLATFORMS) {
        OPENCL_CPU_INFO& slot = opencl_cpu_prop[opencl_cpu_count];
        slot.clear();
        // The count moves on only after a successful parse, so a slot whose record lacked a vendor
        // is used again for the next one.
        if (!slot.parse(xp)) opencl_cpu_count++;
      } else {
        // Once all four slots are taken, further records are read into a throwaway one, so that
        // their nested elements are consumed and do not reach this loop.
        OPENCL_CPU_INFO scratch;
        scratch.clear();
        scratch.parse(xp);
      }
      continue;
    }
  }
  return ERR_XML_PARSE;
}

int HOST_INFO::write(IO_STREAM& out, bool include_net_info, bool include_coprocs) const {
  out.printf("<host_info>\n    <timezone>%d</timezone>\n", timezone);
  if (include_net_info) {
    out.printf(
        "    <domain_name>%s</domain_name>\n"
        "    <ip_addr>%s</ip_addr>\n",
        domain_name, ip_addr);
  }
  // The strings returned by escaped live until the end of this whole statement, so their c_str
  // pointers stay valid while printf runs. Storing such a pointer for a later statement would
  // leave it dangling.
  out.printf(
      "    <host_cpid>%s</host_cpid>\n"
      "    <p_ncpus>%d</p_ncpus>\n"
      "    <p_vendor>%s</p_vendor>\n"
      "    <p_model>%s</p_model>\n"
      "    <p_features>%s</p_features>\n"
      "    <p_fpops>%f</p_fpops>\n"
      "    <p_iops>%f</p_iops>\n"
      "    <p_membw>%f</p_membw>\n"
      "    <p_calculated>%f</p_calculated>\n"
      "    <p_vm_extensions_disabled>%d</p_vm_extensions_disabled>\n"
      "    <m_nbytes>%f</m_nbytes>\n"
      "    <m_cache>%f</m_cache>\n"
      "    <m_swap>%f</m_swap>\n"
      "    <d_total>%f</d_total>\n"
      "    <d_free>%f</d_free>\n"
      "    <os_name>%s</os_name>\n"
      "    <os_version>%s</os_version>\n",
      host_cpid, p_ncpus, escaped(p_vendor).c_str(), escaped(p_model).c_str(),
      escaped(p_features).c_str(), p_fpops, p_iops, p_membw, p_calculated,
      p_vm_extensions_disabled ? 1 : 0, m_nbytes, m_cache, m_swap, d_total, d_free,
      escaped(os_name).c_str(), escaped(os_version).c_str());
  // From here to virtualbox_version, an empty text means the element is left out, whereas the
  // fields above are printed even when empty.
  if (product_name[0]) {
    out.printf("    <product_name>%s</product_name>\n", escaped(product_name).c_str());
  }
  if (mac_address[0]) out.printf("    <mac_address>%s</mac_address>\n", mac_address);
  if (virtualbox_version[0]) {
    out.printf("    <virtualbox_version>%s</virtualbox_version>\n",
               escaped(virtualbox_version).c_str());
  }
  // Passing false leaves out the scheduler fields and includes the PCI locations of the NVIDIA
  // record.
  if (include_coprocs) coprocs.write(out, false);
  // Caps the count at the array size before it is used as a loop limit. These records are printed
  // whatever include_coprocs says.
  int n = opencl_cpu_count < MAX_OPENCL_CPU_PLATFORMS ? opencl_cpu_count : MAX_OPENCL_CPU_PLATFORMS;
  for (int i = 0; i < n; i++) {
    out.printf("<opencl_cpu_prop>\n   <platform_vendor>%s</platform_vendor>\n",
               opencl_cpu_prop[i].platform_vendor);
    // The wrapper element is printed here because OPENCL_CPU_INFO has no writer of its own. Both
    // tag names must match those that OPENCL_CPU_INFO::parse looks for.
    opencl_cpu_prop[i].opencl_prop.write(out, "opencl_cpu_info");
    out.printf("</opencl_cpu_prop>\n");
  }
  out.printf("</host_info>\n");
  return 0;
}
