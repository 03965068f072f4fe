// Host and coprocessor records: parse rules, computed fields, caps, the
// writer/parser round trip and truncated input.
#include "initdata/host_info.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "support/error_numbers.h"
#include "support/xml.h"

namespace {

// Parses `doc`, whose first tag is the record's start tag, with `parse`.
template <typename F>
int parse_doc(const std::string& doc, F parse) {
  // The stream is given the raw c_str() pointer, so doc has to stay alive and unchanged until
  // parse returns. Callers may pass a temporary, because it lives to the end of the calling
  // expression.
  IO_STREAM in;
  in.attach_read_buffer(doc.c_str());
  XML_READER xp(&in);
  // Consuming the start tag here leaves the reader just inside the element, which is where the
  // parse methods begin. A document with no readable tag, such as an empty string, ends here and
  // the callback never runs.
  if (xp.read_tag()) return ERR_XML_PARSE;  // the start tag
  return parse(xp);
}

// Returns the parser's own error code. On failure host is not rolled back: fields read before the
// error keep their values, and FieldRules relies on that. With benchmarks_only set, p_ncpus among
// others is skipped.
int parse_host(const std::string& doc, HOST_INFO& host, bool benchmarks_only = false) {
  return parse_doc(doc, [&](XML_READER& xp) { return host.parse(xp, benchmarks_only); });
}

// Serializes into memory and copies the bytes out before the MFILE goes away. With net false the
// domain name and IP address are left out; with coprocs false the whole coprocs section is. The
// OpenCL CPU blocks depend on neither flag.
std::string write_host(const HOST_INFO& host, bool net = true, bool coprocs = true) {
  MFILE mf;
  IO_STREAM out;
  out.attach_memory_file(&mf);
  // EXPECT rather than ASSERT, since a fatal gtest assertion can only be used in a function
  // returning void. A failed write is recorded and the text produced so far is still returned.
  EXPECT_EQ(0, host.write(out, net, coprocs));
  return std::string(mf.buf, mf.len);
}

// The text goes through a "%s" format, so a percent sign in it is harmless. Text longer than the
// field is cut to size - 1 characters and still terminated.
void set_text(char* field, size_t size, const char* text) { snprintf(field, size, "%s", text); }
// Works only on true char arrays: on a pointer sizeof would give the pointer's size and cut the
// text short.
#define SET(field, text) set_text(field, sizeof(field), text)

// Fills the OpenCL fields that the writer emits. The version number and driver revision stay as
// clear() leaves them, because the parser derives them from the version text. Callers vary that
// text to cover different formats.
void fill_opencl(OPENCL_DEVICE_INFO& o, const char* name, const char* version) {
  o.clear();
  SET(o.name, name);
  // The OpenCL block carries this ampersand through unchanged, whereas the one in p_vendor is
  // escaped. ExactText fixes both forms.
  SET(o.vendor, "Vendor & Co");
  o.vendor_id = 4318;
  o.available = true;
  o.half_fp_config = 1;
  o.single_fp_config = 62;
  o.double_fp_config = 63;
  o.endian_little = true;
  o.execution_capabilities = 1;
  SET(o.extensions, "cl_khr_fp64 cl_khr_icd");
  o.global_mem_size = 8589934592ULL;  // above 32 bits on purpose
  o.local_mem_size = 49152;
  o.max_clock_frequency = 1500;
  o.max_compute_units = 20;
  SET(o.opencl_platform_version, "OpenCL 3.0 X");
  SET(o.opencl_device_version, version);
  SET(o.opencl_driver_version, "525.60");
}

// A host with one GPU of each kind, a generic coprocessor and two OpenCL CPU
// platforms, every written field set to something other than its default.
HOST_INFO full_host() {
  // product_name and mac_address are left unset on purpose: the parser ignores them, so setting
  // them here would make the second write in the round-trip test differ from the first. Tests that
  // need them set them on their own copy.
  HOST_INFO h;
  h.timezone = 3600;
  SET(h.domain_name, "host.example");
  SET(h.ip_addr, "192.0.2.7");
  SET(h.host_cpid, "0123456789abcdef");
  h.p_ncpus = 8;
  // Holds both angle brackets and an ampersand, so that writing must escape and parsing must undo
  // it.
  SET(h.p_vendor, "Genuine <Vendor> & Sons");
  // A single byte above the ASCII range, 0xe9 = 233, which is written as a numeric character
  // reference. Keep it at the end of the literal: a hex escape swallows any hex digits that follow
  // it.
  SET(h.p_model, "Model 9 \xe9");
  // Already in lower case, because the parser lowers this field; capitals here would not survive
  // the round trip.
  SET(h.p_features, "fpu vmx sse2");
  // The floating-point values are whole numbers, so the six decimals the writer prints lose
  // nothing.
  h.p_fpops = 3.5e9;
  h.p_iops = 1.25e10;
  h.p_membw = 1e9;
  h.p_calculated = 1700000000;
  h.p_vm_extensions_disabled = true;
  // 2^34, and the swap size below is 2^31: both lie beyond a signed 32-bit integer, so a reader
  // that went through int would be caught.
  h.m_nbytes = 17179869184.0;
  h.m_cache = 8388608;
  h.m_swap = 2147483648.0;
  h.d_total = 5e11;
  h.d_free = 2.5e11;
  SET(h.os_name, "Linux");
  SET(h.os_version, "6.1 <test>");
  SET(h.virtualbox_version, "7.0.12");

  COPROCS& c = h.coprocs;
  c.clear();
  // The typed record inside COPROCS is filled in place, then add() enters it in the coprocs[]
  // table. Fill it completely before add(), since the table entry is separate and does not follow
  // later changes.
  NVIDIA_COPROC& n = c.nvidia;
  // Matches the two PCI locations set below; the writer emits one location per instance.
  n.count = 2;
  SET(n.name, "GeForce Test");
  n.available_ram = 4e9;
  n.have_cuda = true;
  n.have_opencl = true;
  // Peak speed and available memory are given explicitly for each GPU. If they were missing, the
  // parser would compute them from the hardware fields and the comparison with the source would
  // fail.
  n.peak_flops = 1.5e12;
  n.cudaVersion = 12000;
  n.drvVersion = 52560;
  n.totalGlobalMem = 4294967296.0;
  n.sharedMemPerBlock = 49152;
  n.regsPerBlock = 65536;
  n.warpSize = 32;
  // The largest signed 32-bit value, stored in a floating-point field and so printed with
  // decimals. maxGridSize[0] below has the same value but is printed as an integer.
  n.memPitch = 2147483647;
  n.maxThreadsPerBlock = 1024;
  n.maxThreadsDim[0] = 1024;
  n.maxThreadsDim[1] = 1024;
  n.maxThreadsDim[2] = 64;
  n.maxGridSize[0] = 2147483647;
  n.maxGridSize[1] = 65535;
  n.maxGridSize[2] = 65535;
  n.clockRate = 1500000;
  n.totalConstMem = 65536;
  n.major = 7;
  n.minor = 5;
  n.textureAlignment = 512;
  n.deviceOverlap = 1;
  n.multiProcessorCount = 40;
  n.pci_infos[0] = PCI_LOCATION{1, 0, 0};
  n.pci_infos[1] = PCI_LOCATION{2, 3, 1};
  // This version text is expected to parse to version number 102 and driver revision 250.
  fill_opencl(n.opencl_prop, "GeForce Test", "OpenCL 1.2 CUDA (2.5)");
  EXPECT_TRUE(c.add(n));

  ATI_COPROC& a = c.ati;
  a.count = 1;
  SET(a.name, "Radeon Test");
  a.available_ram = 2e9;
  a.have_cal = true;
  a.have_opencl = true;
  a.peak_flops = 2e12;
  // The parser turns this string into version_num, which is not set here because the writer does
  // not emit it.
  SET(a.CALVersion, "1.4.1848");
  a.target = 20;
  a.localRAM = 2048;
  a.uncachedRemoteRAM = 1;
  a.cachedRemoteRAM = 2;
  a.engineClock = 850;
  a.memoryClock = 1200;
  a.wavefrontSize = 64;
  a.numberOfSIMD = 20;
  a.doublePrecision = 1;
  a.pitch_alignment = 256;
  a.surface_alignment = 4096;
  a.maxResource1DWidth = 16384;
  a.maxResource2DWidth = 16384;
  a.maxResource2DHeight = 16384;
  // Flags such as this one are written as an empty element, present or absent, unlike have_cal,
  // which is written with the value 1.
  a.atirt_detected = true;
  a.amdrt_detected = true;
  fill_opencl(a.opencl_prop, "Radeon Test", "OpenCL 2.0 AMD-APP (3075.13)");
  c.add(a);

  INTEL_GPU_COPROC& i = c.intel_gpu;
  i.count = 1;
  SET(i.name, "Intel Test");
  i.available_ram = 1e9;
  i.have_opencl = true;
  i.peak_flops = 4e11;
  SET(i.version, "27.20.100");
  fill_opencl(i.opencl_prop, "Intel Test", "OpenCL 3.0 NEO");
  c.add(i);

  // A generic coprocessor has no typed record in COPROCS; it lives only in the table. The local g
  // can go out of scope after add() because the table keeps its own copy. clear() must come first
  // so that the unset fields have known values.
  COPROC g;
  g.clear();
  SET(g.type, "miner_asic");
  g.count = 3;
  c.add(g);

  // Has to agree with the number of entries filled below, since it tells how many platforms the
  // record holds.
  h.opencl_cpu_count = 2;
  SET(h.opencl_cpu_prop[0].platform_vendor, "CPU Platform A");
  fill_opencl(h.opencl_cpu_prop[0].opencl_prop, "CPU A", "OpenCL 1.2 (1.5)");
  SET(h.opencl_cpu_prop[1].platform_vendor, "CPU Platform B");
  fill_opencl(h.opencl_cpu_prop[1].opencl_prop, "CPU B", "OpenCL 2.1");
  return h;
}

// Compares the written fields only, e being the source and g the parsed copy. The derived version
// number and driver revision are left out because the source never had them computed; the tests
// check those against literal numbers.
void expect_opencl_eq(const OPENCL_DEVICE_INFO& e, const OPENCL_DEVICE_INFO& g) {
  EXPECT_STREQ(e.name, g.name);
  EXPECT_STREQ(e.vendor, g.vendor);
  EXPECT_EQ(e.vendor_id, g.vendor_id);
  EXPECT_EQ(e.available, g.available);
  EXPECT_EQ(e.half_fp_config, g.half_fp_config);
  EXPECT_EQ(e.single_fp_config, g.single_fp_config);
  EXPECT_EQ(e.double_fp_config, g.double_fp_config);
  EXPECT_EQ(e.endian_little, g.endian_little);
  EXPECT_EQ(e.execution_capabilities, g.execution_capabilities);
  EXPECT_STREQ(e.extensions, g.extensions);
  EXPECT_EQ(e.global_mem_size, g.global_mem_size);
  EXPECT_EQ(e.local_mem_size, g.local_mem_size);
  EXPECT_EQ(e.max_clock_frequency, g.max_clock_frequency);
  EXPECT_EQ(e.max_compute_units, g.max_compute_units);
  EXPECT_STREQ(e.opencl_platform_version, g.opencl_platform_version);
  EXPECT_STREQ(e.opencl_device_version, g.opencl_device_version);
  EXPECT_STREQ(e.opencl_driver_version, g.opencl_driver_version);
}

// Takes the base type, so the same check serves a typed GPU record and its entry in the coprocs[]
// table. Names are compared by the callers, on the typed records.
void expect_common_eq(const COPROC& e, const COPROC& g) {
  EXPECT_STREQ(e.type, g.type);
  EXPECT_EQ(e.count, g.count);
  EXPECT_DOUBLE_EQ(e.peak_flops, g.peak_flops);
  EXPECT_DOUBLE_EQ(e.available_ram, g.available_ram);
  EXPECT_EQ(e.have_opencl, g.have_opencl);
  // The OpenCL fields mean something only when the flag is set. The three GPUs compared through
  // this helper all have it set by full_host.
  if (e.have_opencl) expect_opencl_eq(e.opencl_prop, g.opencl_prop);
}

}  // namespace

// Writes the full record, parses it into a fresh one, compares field by field, then writes the
// copy again. The field checks show which value was lost; the final text comparison also covers
// written fields that have no check of their own. A new written field should be set in full_host
// and compared here.
TEST(HostInfoRoundTrip, EveryWrittenFieldReadsBack) {
  const HOST_INFO h = full_host();
  const std::string doc = write_host(h);
  HOST_INFO g;
  // Fatal on failure, as comparing a half-read record would only add noise. The document is
  // printed to help find the element that stopped the parser.
  ASSERT_EQ(0, parse_host(doc, g)) << doc;

  EXPECT_EQ(h.timezone, g.timezone);
  EXPECT_STREQ(h.domain_name, g.domain_name);
  EXPECT_STREQ(h.ip_addr, g.ip_addr);
  EXPECT_STREQ(h.host_cpid, g.host_cpid);
  EXPECT_EQ(h.p_ncpus, g.p_ncpus);
  // Passes only if the entity escapes are decoded again; the next line does the same for the
  // numeric reference of byte 0xe9.
  EXPECT_STREQ(h.p_vendor, g.p_vendor);
  EXPECT_STREQ(h.p_model, g.p_model);
  EXPECT_STREQ(h.p_features, g.p_features);
  EXPECT_DOUBLE_EQ(h.p_fpops, g.p_fpops);
  EXPECT_DOUBLE_EQ(h.p_iops, g.p_iops);
  EXPECT_DOUBLE_EQ(h.p_membw, g.p_membw);
  EXPECT_DOUBLE_EQ(h.p_calculated, g.p_calculated);
  EXPECT_EQ(h.p_vm_extensions_disabled, g.p_vm_extensions_disabled);
  EXPECT_DOUBLE_EQ(h.m_nbytes, g.m_nbytes);
  EXPECT_DOUBLE_EQ(h.m_cache, g.m_cache);
  EXPECT_DOUBLE_EQ(h.m_swap, g.m_swap);
  EXPECT_DOUBLE_EQ(h.d_total, g.d_total);
  EXPECT_DOUBLE_EQ(h.d_free, g.d_free);
  EXPECT_STREQ(h.os_name, g.os_name);
  EXPECT_STREQ(h.os_version, g.os_version);
  EXPECT_STREQ(h.virtualbox_version, g.virtualbox_version);

  // Entry 0 is the CPU, then the four coprocessors in document order.
  ASSERT_EQ(5, g.coprocs.n_rsc);
  EXPECT_STREQ("CPU", g.coprocs.coprocs[0].type);
  EXPECT_STREQ("NVIDIA", g.coprocs.coprocs[1].type);
  EXPECT_STREQ("ATI", g.coprocs.coprocs[2].type);
  EXPECT_STREQ("intel_gpu", g.coprocs.coprocs[3].type);
  EXPECT_STREQ("miner_asic", g.coprocs.coprocs[4].type);
  EXPECT_EQ(3, g.coprocs.coprocs[4].count);
  // The table entry and the typed record are checked separately, because the parser has to fill
  // both.
  expect_common_eq(h.coprocs.nvidia, g.coprocs.coprocs[1]);

  // From here on the typed record is compared, including the fields that the table entry does not
  // carry.
  const NVIDIA_COPROC &en = h.coprocs.nvidia, &gn = g.coprocs.nvidia;
  expect_common_eq(en, gn);
  EXPECT_EQ(en.have_cuda, gn.have_cuda);
  EXPECT_STREQ(en.name, gn.name);
  EXPECT_EQ(en.cudaVersion, gn.cudaVersion);
  EXPECT_EQ(en.drvVersion, gn.drvVersion);
  EXPECT_DOUBLE_EQ(en.totalGlobalMem, gn.totalGlobalMem);
  EXPECT_DOUBLE_EQ(en.sharedMemPerBlock, gn.sharedMemPerBlock);
  EXPECT_EQ(en.regsPerBlock, gn.regsPerBlock);
  EXPECT_EQ(en.warpSize, gn.warpSize);
  EXPECT_DOUBLE_EQ(en.memPitch, gn.memPitch);
  EXPECT_EQ(en.maxThreadsPerBlock, gn.maxThreadsPerBlock);
  for (int k = 0; k < 3; k++) {
    EXPECT_EQ(en.maxThreadsDim[k], gn.maxThreadsDim[k]);
    EXPECT_EQ(en.maxGridSize[k], gn.maxGridSize[k]);
  }
  EXPECT_EQ(en.clockRate, gn.clockRate);
  EXPECT_DOUBLE_EQ(en.totalConstMem, gn.totalConstMem);
  EXPECT_EQ(en.major, gn.major);
  EXPECT_EQ(en.minor, gn.minor);
  EXPECT_DOUBLE_EQ(en.textureAlignment, gn.textureAlignment);
  EXPECT_EQ(en.deviceOverlap, gn.deviceOverlap);
  EXPECT_EQ(en.multiProcessorCount, gn.multiProcessorCount);
  // Only the first count locations are written, so only those can be compared.
  for (int k = 0; k < en.count; k++) {
    EXPECT_EQ(en.pci_infos[k].bus_id, gn.pci_infos[k].bus_id);
    EXPECT_EQ(en.pci_infos[k].device_id, gn.pci_infos[k].device_id);
    EXPECT_EQ(en.pci_infos[k].domain_id, gn.pci_infos[k].domain_id);
  }
  // Derived from "OpenCL 1.2 CUDA (2.5)": 1 * 100 + 2 = 102, and the number in parentheses times
  // 100 gives 250.
  EXPECT_EQ(102, gn.opencl_prop.opencl_device_version_int);
  EXPECT_EQ(250, gn.opencl_prop.opencl_driver_revision);

  const ATI_COPROC &ea = h.coprocs.ati, &ga = g.coprocs.ati;
  expect_common_eq(ea, ga);
  EXPECT_EQ(ea.have_cal, ga.have_cal);
  EXPECT_STREQ(ea.name, ga.name);
  EXPECT_STREQ(ea.CALVersion, ga.CALVersion);
  // Built from "1.4.1848" as major * 10000000 + minor * 10000 + release: 10000000 + 40000 + 1848 =
  // 10041848.
  EXPECT_EQ(10041848, ga.version_num);
  EXPECT_EQ(ea.target, ga.target);
  EXPECT_EQ(ea.localRAM, ga.localRAM);
  EXPECT_EQ(ea.uncachedRemoteRAM, ga.uncachedRemoteRAM);
  EXPECT_EQ(ea.cachedRemoteRAM, ga.cachedRemoteRAM);
  EXPECT_EQ(ea.engineClock, ga.engineClock);
  EXPECT_EQ(ea.memoryClock, ga.memoryClock);
  EXPECT_EQ(ea.wavefrontSize, ga.wavefrontSize);
  EXPECT_EQ(ea.numberOfSIMD, ga.numberOfSIMD);
  EXPECT_EQ(ea.doublePrecision, ga.doublePrecision);
  EXPECT_EQ(ea.pitch_alignment, ga.pitch_alignment);
  EXPECT_EQ(ea.surface_alignment, ga.surface_alignment);
  EXPECT_EQ(ea.maxResource1DWidth, ga.maxResource1DWidth);
  EXPECT_EQ(ea.maxResource2DWidth, ga.maxResource2DWidth);
  EXPECT_EQ(ea.maxResource2DHeight, ga.maxResource2DHeight);
  EXPECT_EQ(ea.atirt_detected, ga.atirt_detected);
  EXPECT_EQ(ea.amdrt_detected, ga.amdrt_detected);
  // From "OpenCL 2.0 AMD-APP (3075.13)": 2 * 100 + 0 = 200, and 3075.13 * 100 = 307513 on the next
  // line.
  EXPECT_EQ(200, ga.opencl_prop.opencl_device_version_int);
  EXPECT_EQ(307513, ga.opencl_prop.opencl_driver_revision);

  const INTEL_GPU_COPROC &ei = h.coprocs.intel_gpu, &gi = g.coprocs.intel_gpu;
  expect_common_eq(ei, gi);
  EXPECT_STREQ(ei.name, gi.name);
  EXPECT_STREQ(ei.version, gi.version);

  ASSERT_EQ(2, g.opencl_cpu_count);
  for (int k = 0; k < 2; k++) {
    EXPECT_STREQ(h.opencl_cpu_prop[k].platform_vendor, g.opencl_cpu_prop[k].platform_vendor);
    expect_opencl_eq(h.opencl_cpu_prop[k].opencl_prop, g.opencl_cpu_prop[k].opencl_prop);
  }
  // The CPU platforms get the same derived values as GPUs: the 1.5 in parentheses becomes 150.
  EXPECT_EQ(150, g.opencl_cpu_prop[0].opencl_prop.opencl_driver_revision);

  // Nothing written is lost or changed on the way: writing the parsed record
  // gives the same document.
  EXPECT_EQ(doc, write_host(g));
}

// Searches for fragments rather than comparing the whole text, so each failure points to one rule:
// escaping, optional sections or the scheduler form.
TEST(HostInfoWrite, OptionalPartsAndEscaping) {
  HOST_INFO h = full_host();
  SET(h.product_name, "Box & Co");
  SET(h.mac_address, "00:11:22:33:44:55");
  std::string full = write_host(h, true, true);
  EXPECT_NE(std::string::npos, full.find("    <product_name>Box &amp; Co</product_name>\n"));
  EXPECT_NE(std::string::npos, full.find("    <mac_address>00:11:22:33:44:55</mac_address>\n"));
  // Only the opening bracket and the ampersand are escaped; the closing bracket stays as it is.
  EXPECT_NE(std::string::npos,
            full.find("    <p_vendor>Genuine &lt;Vendor> &amp; Sons</p_vendor>\n"));
  // Byte 0xe9 is 14 * 16 + 9 = 233 in decimal.
  EXPECT_NE(std::string::npos, full.find("    <p_model>Model 9 &#233;</p_model>\n"));
  EXPECT_NE(std::string::npos, full.find("    <atirt_detected/>\n"));
  // Without the scheduler fields the NVIDIA record lists one pci_info per
  // instance, and no scheduler lines appear.
  EXPECT_NE(std::string::npos,
            full.find("<pci_info>\n   <bus_id>2</bus_id>\n   <device_id>3</device_id>\n"
                      "   <domain_id>1</domain_id>\n</pci_info>\n"));
  EXPECT_EQ(std::string::npos, full.find("req_secs"));
  // Position 0 rather than merely found: the document must begin with these lines, with no XML
  // header or blank before them.
  EXPECT_EQ(0u, full.find("<host_info>\n    <timezone>3600</timezone>\n"
                          "    <domain_name>host.example</domain_name>\n"));

  // Both flags off: the network identity and the coprocessor section must vanish, tags included,
  // not just be empty.
  std::string bare = write_host(h, false, false);
  EXPECT_EQ(std::string::npos, bare.find("domain_name"));
  EXPECT_EQ(std::string::npos, bare.find("ip_addr"));
  EXPECT_EQ(std::string::npos, bare.find("coprocs"));
  // The OpenCL CPU platforms are still written even though the coprocessor section is switched
  // off.
  EXPECT_NE(std::string::npos, bare.find("<opencl_cpu_prop>"));

  // The parser ignores product_name and mac_address.
  HOST_INFO g;
  // Parses the text that does contain both elements, so the empty results show that the parser
  // skipped them, not that they were absent.
  ASSERT_EQ(0, parse_host(full, g));
  EXPECT_STREQ("", g.product_name);
  EXPECT_STREQ("", g.mac_address);

  MFILE mf;
  IO_STREAM out;
  out.attach_memory_file(&mf);
  // The coprocessor section is written directly here, with the scheduler fields on; write_host has
  // no parameter for that form.
  h.coprocs.write(out, true);
  std::string sched(mf.buf, mf.len);
  // full_host never sets this delay, so -1 is the value a record starts with. The check after it
  // shows that the scheduler form leaves out the PCI locations.
  EXPECT_NE(std::string::npos, sched.find("   <estimated_delay>-1.000000</estimated_delay>\n"));
  EXPECT_EQ(std::string::npos, sched.find("pci_info"));
}

TEST(HostInfoWrite, ExactText) {
  // The whole document, character for character: the round trip above cannot
  // see a field written in the wrong place, form or indentation.
  HOST_INFO h = full_host();
  SET(h.product_name, "Box & Co");
  SET(h.mac_address, "00:11:22:33:44:55");
  // The layout is uneven and has to be kept as it is: host fields are indented by four spaces, GPU
  // fields by three, OpenCL fields by six, the detected flags by four, and PCI blocks start at the
  // margin. Floating-point fields carry six decimals and integers none. Any change to the writer,
  // even in spacing, means changing this text too.
  const std::string want =
      "<host_info>\n"
      "    <timezone>3600</timezone>\n"
      "    <domain_name>host.example</domain_name>\n"
      "    <ip_addr>192.0.2.7</ip_addr>\n"
      "    <host_cpid>0123456789abcdef</host_cpid>\n"
      "    <p_ncpus>8</p_ncpus>\n"
      "    <p_vendor>Genuine &lt;Vendor> &amp; Sons</p_vendor>\n"
      "    <p_model>Model 9 &#233;</p_model>\n"
      "    <p_features>fpu vmx sse2</p_features>\n"
      "    <p_fpops>3500000000.000000</p_fpops>\n"
      "    <p_iops>12500000000.000000</p_iops>\n"
      "    <p_membw>1000000000.000000</p_membw>\n"
      "    <p_calculated>1700000000.000000</p_calculated>\n"
      "    <p_vm_extensions_disabled>1</p_vm_extensions_disabled>\n"
      "    <m_nbytes>17179869184.000000</m_nbytes>\n"
      "    <m_cache>8388608.000000</m_cache>\n"
      "    <m_swap>2147483648.000000</m_swap>\n"
      "    <d_total>500000000000.000000</d_total>\n"
      "    <d_free>250000000000.000000</d_free>\n"
      "    <os_name>Linux</os_name>\n"
      "    <os_version>6.1 &lt;test></os_version>\n"
      "    <product_name>Box &amp; Co</product_name>\n"
      "    <mac_address>00:11:22:33:44:55</mac_address>\n"
      "    <virtualbox_version>7.0.12</virtualbox_version>\n"
      "    <coprocs>\n"
      "<coproc_cuda>\n"
      "   <count>2</count>\n"
      "   <name>GeForce Test</name>\n"
      "   <available_ram>4000000000.000000</available_ram>\n"
      "   <have_cuda>1</have_cuda>\n"
      "   <have_opencl>1</have_opencl>\n"
      "   <peak_flops>1500000000000.000000</peak_flops>\n"
      "   <cudaVersion>12000</cudaVersion>\n"
      "   <drvVersion>52560</drvVersion>\n"
      "   <totalGlobalMem>4294967296.000000</totalGlobalMem>\n"
      "   <sharedMemPerBlock>49152.000000</sharedMemPerBlock>\n"
      "   <regsPerBlock>65536</regsPerBlock>\n"
      "   <warpSize>32</warpSize>\n"
      "   <memPitch>2147483647.000000</memPitch>\n"
      "   <maxThreadsPerBlock>1024</maxThreadsPerBlock>\n"
      "   <maxThreadsDim>1024 1024 64</maxThreadsDim>\n"
      "   <maxGridSize>2147483647 65535 65535</maxGridSize>\n"
      "   <clockRate>1500000</clockRate>\n"
      "   <totalConstMem>65536.000000</totalConstMem>\n"
      "   <major>7</major>\n"
      "   <minor>5</minor>\n"
      "   <textureAlignment>512.000000</textureAlignment>\n"
      "   <deviceOverlap>1</deviceOverlap>\n"
      "   <multiProcessorCount>40</multiProcessorCount>\n"
      "   <coproc_opencl>\n"
      "      <name>GeForce Test</name>\n"
      "      <vendor>Vendor & Co</vendor>\n"
      "      <vendor_id>4318</vendor_id>\n"
      "      <available>1</available>\n"
      "      <half_fp_config>1</half_fp_config>\n"
      "      <single_fp_config>62</single_fp_config>\n"
      "      <double_fp_config>63</double_fp_config>\n"
      "      <endian_little>1</endian_little>\n"
      "      <execution_capabilities>1</execution_capabilities>\n"
      "      <extensions>cl_khr_fp64 cl_khr_icd</extensions>\n"
      "      <global_mem_size>8589934592</global_mem_size>\n"
      "      <local_mem_size>49152</local_mem_size>\n"
      "      <max_clock_frequency>1500</max_clock_frequency>\n"
      "      <max_compute_units>20</max_compute_units>\n"
      "      <opencl_platform_version>OpenCL 3.0 X</opencl_platform_version>\n"
      "      <opencl_device_version>OpenCL 1.2 CUDA (2.5)</opencl_device_version>\n"
      "      <opencl_driver_version>525.60</opencl_driver_version>\n"
      "   </coproc_opencl>\n"
      "<pci_info>\n"
      "   <bus_id>1</bus_id>\n"
      "   <device_id>0</device_id>\n"
      "   <domain_id>0</domain_id>\n"
      "</pci_info>\n"
      "<pci_info>\n"
      "   <bus_id>2</bus_id>\n"
      "   <device_id>3</device_id>\n"
      "   <domain_id>1</domain_id>\n"
      "</pci_info>\n"
      "</coproc_cuda>\n"
      "<coproc_ati>\n"
      "   <count>1</count>\n"
      "   <name>Radeon Test</name>\n"
      "   <available_ram>2000000000.000000</available_ram>\n"
      "   <have_cal>1</have_cal>\n"
      "   <have_opencl>1</have_opencl>\n"
      "   <peak_flops>2000000000000.000000</peak_flops>\n"
      "   <CALVersion>1.4.1848</CALVersion>\n"
      "   <target>20</target>\n"
      "   <localRAM>2048</localRAM>\n"
      "   <uncachedRemoteRAM>1</uncachedRemoteRAM>\n"
      "   <cachedRemoteRAM>2</cachedRemoteRAM>\n"
      "   <engineClock>850</engineClock>\n"
      "   <memoryClock>1200</memoryClock>\n"
      "   <wavefrontSize>64</wavefrontSize>\n"
      "   <numberOfSIMD>20</numberOfSIMD>\n"
      "   <doublePrecision>1</doublePrecision>\n"
      "   <pitch_alignment>256</pitch_alignment>\n"
      "   <surface_alignment>4096</surface_alignment>\n"
      "   <maxResource1DWidth>16384</maxResource1DWidth>\n"
      "   <maxResource2DWidth>16384</maxResource2DWidth>\n"
      "   <maxResource2DHeight>16384</maxResource2DHeight>\n"
      "    <atirt_detected/>\n"
      "    <amdrt_detected/>\n"
      "   <coproc_opencl>\n"
      "      <name>Radeon Test</name>\n"
      "      <vendor>Vendor & Co</vendor>\n"
      "      <vendor_id>4318</vendor_id>\n"
      "      <available>1</available>\n"
      "      <half_fp_config>1</half_fp_config>\n"
      "      <single_fp_config>62</single_fp_config>\n"
      "      <double_fp_config>63</double_fp_config>\n"
      "      <endian_little>1</endian_little>\n"
      "      <execution_capabilities>1</execution_capabilities>\n"
      "      <extensions>cl_khr_fp64 cl_khr_icd</extensions>\n"
      "      <global_mem_size>8589934592</global_mem_size>\n"
      "      <local_mem_size>49152</local_mem_size>\n"
      "      <max_clock_frequency>1500</max_clock_frequency>\n"
      "      <max_compute_units>20</max_compute_units>\n"
      "      <opencl_platform_version>OpenCL 3.0 X</opencl_platform_version>\n"
      "      <opencl_device_version>OpenCL 2.0 AMD-APP (3075.13)</opencl_device_version>\n"
      "      <opencl_driver_version>525.60</opencl_driver_version>\n"
      "   </coproc_opencl>\n"
      "</coproc_ati>\n"
      "<coproc_intel_gpu>\n"
      "   <count>1</count>\n"
      "   <name>Intel Test</name>\n"
      "   <available_ram>1000000000.000000</available_ram>\n"
      "   <have_opencl>1</have_opencl>\n"
      "   <peak_flops>400000000000.000000</peak_flops>\n"
      "   <version>27.20.100</version>\n"
      "   <coproc_opencl>\n"
      "      <name>Intel Test</name>\n"
      "      <vendor>Vendor & Co</vendor>\n"
      "      <vendor_id>4318</vendor_id>\n"
      "      <available>1</available>\n"
      "      <half_fp_config>1</half_fp_config>\n"
      "      <single_fp_config>62</single_fp_config>\n"
      "      <double_fp_config>63</double_fp_config>\n"
      "      <endian_little>1</endian_little>\n"
      "      <execution_capabilities>1</execution_capabilities>\n"
      "      <extensions>cl_khr_fp64 cl_khr_icd</extensions>\n"
      "      <global_mem_size>8589934592</global_mem_size>\n"
      "      <local_mem_size>49152</local_mem_size>\n"
      "      <max_clock_frequency>1500</max_clock_frequency>\n"
      "      <max_compute_units>20</max_compute_units>\n"
      "      <opencl_platform_version>OpenCL 3.0 X</opencl_platform_version>\n"
      "      <opencl_device_version>OpenCL 3.0 NEO</opencl_device_version>\n"
      "      <opencl_driver_version>525.60</opencl_driver_version>\n"
      "   </coproc_opencl>\n"
      "</coproc_intel_gpu>\n"
      "<coproc>\n"
      "   <type>miner_asic</type>\n"
      "   <count>3</count>\n"
      "</coproc>\n"
      "    </coprocs>\n"
      "<opencl_cpu_prop>\n"
      "   <platform_vendor>CPU Platform A</platform_vendor>\n"
      "   <opencl_cpu_info>\n"
      "      <name>CPU A</name>\n"
      "      <vendor>Vendor & Co</vendor>\n"
      "      <vendor_id>4318</vendor_id>\n"
      "      <available>1</available>\n"
      "      <half_fp_config>1</half_fp_config>\n"
      "      <single_fp_config>62</single_fp_config>\n"
      "      <double_fp_config>63</double_fp_config>\n"
      "      <endian_little>1</endian_little>\n"
      "      <execution_capabilities>1</execution_capabilities>\n"
      "      <extensions>cl_khr_fp64 cl_khr_icd</extensions>\n"
      "      <global_mem_size>8589934592</global_mem_size>\n"
      "      <local_mem_size>49152</local_mem_size>\n"
      "      <max_clock_frequency>1500</max_clock_frequency>\n"
      "      <max_compute_units>20</max_compute_units>\n"
      "      <opencl_platform_version>OpenCL 3.0 X</opencl_platform_version>\n"
      "      <opencl_device_version>OpenCL 1.2 (1.5)</opencl_device_version>\n"
      "      <opencl_driver_version>525.60</opencl_driver_version>\n"
      "   </opencl_cpu_info>\n"
      "</opencl_cpu_prop>\n"
      "<opencl_cpu_prop>\n"
      "   <platform_vendor>CPU Platform B</platform_vendor>\n"
      "   <opencl_cpu_info>\n"
      "      <name>CPU B</name>\n"
      "      <vendor>Vendor & Co</vendor>\n"
      "      <vendor_id>4318</vendor_id>\n"
      "      <available>1</available>\n"
      "      <half_fp_config>1</half_fp_config>\n"
      "      <single_fp_config>62</single_fp_config>\n"
      "      <double_fp_config>63</double_fp_config>\n"
      "      <endian_little>1</endian_little>\n"
      "      <execution_capabilities>1</execution_capabilities>\n"
      "      <extensions>cl_khr_fp64 cl_khr_icd</extensions>\n"
      "      <global_mem_size>8589934592</global_mem_size>\n"
      "      <local_mem_size>49152</local_mem_size>\n"
      "      <max_clock_frequency>1500</max_clock_frequency>\n"
      "      <max_compute_units>20</max_compute_units>\n"
      "      <opencl_platform_version>OpenCL 3.0 X</opencl_platform_version>\n"
      "      <opencl_device_version>OpenCL 2.1</opencl_device_version>\n"
      "      <opencl_driver_version>525.60</opencl_driver_version>\n"
      "   </opencl_cpu_info>\n"
      "</opencl_cpu_prop>\n"
      "</host_info>\n";
  EXPECT_EQ(want, write_host(h, true, true));
}

// Packs several parse rules into one document, then checks the restricted benchmarks_only mode and
// a document without its end tag.
TEST(HostInfoParse, FieldRules) {
  HOST_INFO h;
  // The unknown element and the stray text stand before p_ncpus, so the later check on p_ncpus
  // also shows that the parser steps over them and carries on.
  ASSERT_EQ(0, parse_host("<host_info><p_features>FPU VMX SSE2</p_features>"
                          "<p_fpops>-5.5</p_fpops><p_iops>-7</p_iops><p_membw>-1e9</p_membw>"
                          "<product_name>P</product_name><mac_address>M</mac_address>"
                          "<unknown>text</unknown> stray text <p_ncpus>4</p_ncpus>"
                          "<p_ncpus>bad</p_ncpus></host_info>",
                          h));
  // CPU features are stored in lower case, whatever case the document uses.
  EXPECT_STREQ("fpu vmx sse2", h.p_features);
  // Negative benchmark values are stored without their sign: -5.5 becomes 5.5, and likewise for
  // the two below.
  EXPECT_DOUBLE_EQ(5.5, h.p_fpops);
  EXPECT_DOUBLE_EQ(7, h.p_iops);
  EXPECT_DOUBLE_EQ(1e9, h.p_membw);
  EXPECT_STREQ("", h.product_name);
  EXPECT_STREQ("", h.mac_address);
  EXPECT_EQ(4, h.p_ncpus);  // a bad number leaves the earlier value

  HOST_INFO b;
  // With benchmarks_only true, the processor count is passed over while the host id, benchmark
  // values and the VM extensions flag are still read. An empty element is enough to set the flag.
  ASSERT_EQ(0, parse_host("<host_info><p_ncpus>4</p_ncpus><host_cpid>abc</host_cpid>"
                          "<p_fpops>-2</p_fpops><p_vm_extensions_disabled/></host_info>",
                          b, true));
  // Stays at the zero of a fresh record although the document says 4.
  EXPECT_EQ(0, b.p_ncpus);
  EXPECT_STREQ("abc", b.host_cpid);
  EXPECT_DOUBLE_EQ(2, b.p_fpops);
  EXPECT_TRUE(b.p_vm_extensions_disabled);

  HOST_INFO t;
  // Running out of input before the end tag is an error, yet the value read earlier remains in the
  // record. Callers must therefore go by the return code, not by whether fields are filled.
  EXPECT_EQ(ERR_XML_PARSE, parse_host("<host_info><p_ncpus>4</p_ncpus>", t));
  EXPECT_EQ(4, t.p_ncpus);
}

// One row of the table below: an input element and the two values the parser should end up with,
// whether given or computed.
struct PeakCase {
  const char* what;
  const char* element;  // one coprocessor element, inside <coprocs>
  double peak_flops;
  double available_ram;
};

TEST(CoprocParse, ComputedPeakSpeedAndMemory) {
  // Each expected value spells out its formula, led by a floating-point factor so that the
  // arithmetic is not done in int. The 2.1 row gives 2 * 48 * 1.5e9 * 16 = 2.304e12. In the
  // fallback row 6000000 * 1000 = 6e9 exceeds 32 bits, so the default 5e10 is expected. With no
  // hardware data the OpenCL units and clock are used, and failing those a fixed default: 5e10 for
  // NVIDIA and ATI, 4.5e10 for Intel. Values given in the document win over computed ones, as with
  // 123 and 7.
  const PeakCase cases[] = {
      {"nvidia compute 2.1",
       "<coproc_cuda><major>2</major><minor>1</minor>"
       "<clockRate>1500000</clockRate><multiProcessorCount>16</multiProcessorCount>"
       "<totalGlobalMem>1073741824</totalGlobalMem></coproc_cuda>",
       2.0 * 48 * 1500000 * 1000 * 16, 1073741824},
      {"nvidia compute 1.x",
       "<coproc_cuda><major>1</major><clockRate>1000000</clockRate>"
       "<multiProcessorCount>2</multiProcessorCount></coproc_cuda>",
       3.0 * 8 * 1000000 * 1000 * 2, 0},
      {"nvidia compute 2.0",
       "<coproc_cuda><major>2</major><minor>0</minor>"
       "<clockRate>1000</clockRate><multiProcessorCount>1</multiProcessorCount></coproc_cuda>",
       2.0 * 32 * 1000 * 1000, 0},
      {"nvidia compute 3.x",
       "<coproc_cuda><major>3</major><clockRate>1000</clockRate>"
       "<multiProcessorCount>1</multiProcessorCount></coproc_cuda>",
       2.0 * 192 * 1000 * 1000, 0},
      {"nvidia newer",
       "<coproc_cuda><major>8</major><clockRate>1000</clockRate>"
       "<multiProcessorCount>3</multiProcessorCount></coproc_cuda>",
       2.0 * 128 * 1000 * 1000 * 3, 0},
      {"nvidia product past 32 bits falls back",
       "<coproc_cuda><major>3</major><clockRate>6000000</clockRate>"
       "<multiProcessorCount>1</multiProcessorCount></coproc_cuda>",
       5e10, 0},
      {"nvidia from opencl",
       "<coproc_cuda><coproc_opencl><max_compute_units>10"
       "</max_compute_units><max_clock_frequency>1000</max_clock_frequency></coproc_opencl>"
       "</coproc_cuda>",
       10.0 * 1000 * 16 * 1e6, 0},
      {"nvidia nothing known", "<coproc_cuda></coproc_cuda>", 5e10, 0},
      {"nvidia given",
       "<coproc_cuda><peak_flops>123</peak_flops><available_ram>7"
       "</available_ram><totalGlobalMem>9</totalGlobalMem></coproc_cuda>",
       123, 7},
      {"ati simd",
       "<coproc_ati><numberOfSIMD>20</numberOfSIMD><wavefrontSize>64"
       "</wavefrontSize><engineClock>850</engineClock><localRAM>4096</localRAM></coproc_ati>",
       20.0 * 64 * 5 * 850 * 1e6, 4096.0 * 1048576},
      {"ati from opencl",
       "<coproc_ati><coproc_opencl><max_compute_units>4"
       "</max_compute_units><max_clock_frequency>500</max_clock_frequency></coproc_opencl>"
       "</coproc_ati>",
       4.0 * 500 * 80 * 1e6, 0},
      {"ati nothing known", "<coproc_ati></coproc_ati>", 5e10, 0},
      {"intel from opencl",
       "<coproc_intel_gpu><coproc_opencl><max_compute_units>24"
       "</max_compute_units><max_clock_frequency>1100</max_clock_frequency>"
       "<global_mem_size>6442450944</global_mem_size></coproc_opencl></coproc_intel_gpu>",
       24.0 * 1100 * 8 * 1e6, 6442450944.0},
      {"intel nothing known", "<coproc_intel_gpu></coproc_intel_gpu>", 4.5e10, 0},
  };
  for (const PeakCase& c : cases) {
    // Adds the row's label to each failure message in this iteration, since all rows share the
    // same assertions.
    SCOPED_TRACE(c.what);
    COPROCS cp;
    ASSERT_EQ(0, parse_doc(std::string("<coprocs>") + c.element + "</coprocs>",
                           [&](XML_READER& xp) { return cp.parse(xp); }));
    // The CPU entry plus the one GPU. Fatal, because the checks below read entry 1.
    ASSERT_EQ(2, cp.n_rsc);
    // Read from the table rather than the typed record, which shows that the values were computed
    // before the entry was added.
    EXPECT_DOUBLE_EQ(c.peak_flops, cp.coprocs[1].peak_flops);
    EXPECT_DOUBLE_EQ(c.available_ram, cp.coprocs[1].available_ram);
  }
}

TEST(CoprocParse, TableLimitsAndFailures) {
  // Nine generic coprocessors: the table keeps the CPU and the first seven.
  std::string doc = "<coprocs>";
  // Types t0 to t8, so each entry can be recognised by its position in the document.
  for (int i = 0; i < 9; i++) {
    doc += "<coproc><type>t" + std::to_string(i) + "</type><count>1</count></coproc>";
  }
  doc += "</coprocs>";
  COPROCS cp;
  // Running out of room is not an error: the surplus elements are dropped and parsing still
  // succeeds.
  ASSERT_EQ(0, parse_doc(doc, [&](XML_READER& xp) { return cp.parse(xp); }));
  ASSERT_EQ(MAX_RSC, cp.n_rsc);
  EXPECT_STREQ("CPU", cp.coprocs[0].type);
  for (int i = 1; i < MAX_RSC; i++) {
    // Entry i holds type i - 1 because the CPU takes entry 0. The last slot is thus t6, and t7 and
    // t8 are gone.
    EXPECT_EQ("t" + std::to_string(i - 1), cp.coprocs[i].type);
  }

  // A generic element without a type is reported and left out; a GPU
  // description cut short leaves its typed record cleared.
  testing::internal::CaptureStderr();
  COPROCS bad;
  // Two faults in one document: a generic element without a type, then a GPU element cut off
  // inside its OpenCL block. EXPECT is used so that a mismatch does not leave the function while
  // stderr is still captured.
  EXPECT_EQ(ERR_XML_PARSE, parse_doc("<coprocs><coproc><count>2</count></coproc>"
                                     "<coproc_cuda><name>x</name><coproc_opencl>",
                                     [&](XML_READER& xp) { return bad.parse(xp); }));
  // Also ends the capture, which has to happen before another one can start.
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, err.find("failed to parse <coproc>: -112\n")) << err;
  // Neither faulty element reached the table; only the CPU is there.
  EXPECT_EQ(1, bad.n_rsc);
  // Cleared does not mean blank: the record keeps its type name, while the name "x" read before
  // the cut is gone.
  EXPECT_STREQ("NVIDIA", bad.nvidia.type);
  EXPECT_STREQ("", bad.nvidia.name);

  // device_nums fills in order; maxThreadsDim with two numbers keeps the third.
  COPROCS dn;
  ASSERT_EQ(0, parse_doc("<coprocs><coproc><type>x</type><device_nums>3 1 4</device_nums>"
                         "</coproc><coproc_cuda><maxThreadsDim>5 6</maxThreadsDim>"
                         "<pci_info><bus_id>9</bus_id></pci_info></coproc_cuda></coprocs>",
                         [&](XML_READER& xp) { return dn.parse(xp); }));
  EXPECT_EQ(3, dn.coprocs[1].device_nums[0]);
  EXPECT_EQ(1, dn.coprocs[1].device_nums[1]);
  EXPECT_EQ(4, dn.coprocs[1].device_nums[2]);
  // Numbers not supplied stay zero. The document gives no count either, so the list is filled from
  // the text alone.
  EXPECT_EQ(0, dn.coprocs[1].device_nums[3]);
  EXPECT_EQ(5, dn.nvidia.maxThreadsDim[0]);
  EXPECT_EQ(6, dn.nvidia.maxThreadsDim[1]);
  EXPECT_EQ(0, dn.nvidia.maxThreadsDim[2]);
  // Kept although the element states no count, so reading locations does not depend on it.
  EXPECT_EQ(9, dn.nvidia.pci_infos[0].bus_id);

  // More device numbers and pci_info elements than instances fit: the first
  // 64 are kept and nothing beyond the arrays is touched (a record next to
  // them would be overwritten, which ASan cannot see inside one object).
  std::string nums, pcis;
  // 100 entries against room for 64. Each device number is i % 10 and each bus id is i, so the
  // value in the last slot shows which entry landed there.
  for (int i = 0; i < 100; i++) {
    nums += std::to_string(i % 10) + " ";
    pcis += "<pci_info><bus_id>" + std::to_string(i) + "</bus_id></pci_info>";
  }
  COPROCS many;
  ASSERT_EQ(
      0, parse_doc("<coprocs><coproc><type>x</type><device_nums>" + nums +
                       "</device_nums></coproc><coproc_cuda>" + pcis + "</coproc_cuda></coprocs>",
                   [&](XML_READER& xp) { return many.parse(xp); }));
  // The last slot is index 63, and 63 % 10 = 3. A parser that kept the final entries instead would
  // not leave 3 here.
  EXPECT_EQ(3, many.coprocs[1].device_nums[MAX_COPROC_INSTANCES - 1]);
  // Serves as a guard value: the document has no OpenCL data, so any text here would have come
  // from an overrun. The ATI type below guards the NVIDIA record in the same way.
  EXPECT_STREQ("", many.coprocs[1].opencl_prop.name);
  EXPECT_EQ(MAX_COPROC_INSTANCES - 1, many.nvidia.pci_infos[MAX_COPROC_INSTANCES - 1].bus_id);
  EXPECT_STREQ("ATI", many.ati.type);

  // A second GPU of one kind starts from a cleared record: it must not take
  // over the first one's speed, memory or PCI location.
  COPROCS two;
  // The first GPU sets everything that could leak; the second gives only a count and a name, so
  // anything else it shows must be a default.
  ASSERT_EQ(0, parse_doc("<coprocs><coproc_cuda><count>1</count><name>A</name>"
                         "<peak_flops>1e12</peak_flops><totalGlobalMem>4e9</totalGlobalMem>"
                         "<pci_info><bus_id>5</bus_id></pci_info></coproc_cuda>"
                         "<coproc_cuda><count>1</count><name>B</name></coproc_cuda></coprocs>",
                         [&](XML_READER& xp) { return two.parse(xp); }));
  ASSERT_EQ(3, two.n_rsc);
  EXPECT_DOUBLE_EQ(1e12, two.coprocs[1].peak_flops);
  // No available_ram is given, so it is taken from totalGlobalMem.
  EXPECT_DOUBLE_EQ(4e9, two.coprocs[1].available_ram);
  // With nothing to compute from, the second GPU gets the NVIDIA default instead of the first
  // one's 1e12.
  EXPECT_DOUBLE_EQ(5e10, two.coprocs[2].peak_flops);
  EXPECT_DOUBLE_EQ(0, two.coprocs[2].available_ram);
  // There is one typed record per kind and it holds the GPU parsed last, whereas the table keeps
  // an entry for both.
  EXPECT_STREQ("B", two.nvidia.name);
  EXPECT_EQ(0, two.nvidia.pci_infos[0].bus_id);

  // OpenCL CPU platforms: one without a vendor is not counted, at most four
  // are kept.
  std::string hdoc =
      "<host_info><opencl_cpu_prop><opencl_cpu_info></opencl_cpu_info>"
      "</opencl_cpu_prop>";
  // Six valid platforms, v0 to v5, follow the one without a vendor.
  for (int i = 0; i < 6; i++) {
    hdoc += "<opencl_cpu_prop><platform_vendor>v" + std::to_string(i) +
            "</platform_vendor></opencl_cpu_prop>";
  }
  hdoc += "</host_info>";
  HOST_INFO h;
  ASSERT_EQ(0, parse_host(hdoc, h));
  ASSERT_EQ(MAX_OPENCL_CPU_PLATFORMS, h.opencl_cpu_count);
  // The element without a vendor left no gap: v0 sits in the first slot. v3 fills the last one, so
  // v4 and v5 were dropped.
  EXPECT_STREQ("v0", h.opencl_cpu_prop[0].platform_vendor);
  EXPECT_STREQ("v3", h.opencl_cpu_prop[3].platform_vendor);
}

TEST(OpenclParse, VersionAndRevision) {
  // The version number is major * 100 + minor, and the revision is the number in parentheses times
  // 100, rounded. With two pairs of parentheses the last counts: 7.126 gives 712.6, hence 713.
  // Text that is not a number, or one too large such as 1e30, leaves the revision at 0. A version
  // counts only with the leading "OpenCL", so "Vendor 1.2" keeps the marker -7.
  struct Case {
    const char* version;
    int version_int;
    int revision;
  } cases[] = {
      {"OpenCL 1.2 CUDA (2.5)", 102, 250},
      {"OpenCL 2.0", 200, 0},
      {"OpenCL 3.0 (1.234) x (7.126)", 300, 713},
      {"Vendor 1.2", -7, 0},
      {"OpenCL 1.1 (abc)", 101, 0},
      {"OpenCL 1.0 (1e30)", 100, 0},
      // A version number too large for an int is left as unreadable.
      {"OpenCL 2147483647.0", -7, 0},
      {"OpenCL -2147483647.99", -7, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    OPENCL_DEVICE_INFO o;
    o.clear();
    // Set after clear(), which would otherwise wipe it. A negative marker cannot be confused with
    // the valid results in the table.
    o.opencl_device_version_int = -7;  // kept when the format does not match
    std::string doc = std::string("<coproc_opencl><opencl_device_version>") + c.version +
                      "</opencl_device_version></coproc_opencl>";
    // An unreadable version is not a parse error; the call succeeds and only the derived number
    // stays untouched. The element name is passed in, and the same fields also appear under
    // opencl_cpu_info in the CPU platform records.
    ASSERT_EQ(0, parse_doc(doc, [&](XML_READER& xp) { return o.parse(xp, "coproc_opencl"); }));
    EXPECT_EQ(c.version_int, o.opencl_device_version_int);
    EXPECT_EQ(c.revision, o.opencl_driver_revision);
  }
}

// The two lookups are not exact inverses. "CUDA" and "NVIDIA" both give 1, but 1 gives back only
// "NVIDIA"; number 0 is named "CPU", yet looking up "CPU" gives -1. Matching is case-sensitive, so
// "nvidia" is unknown.
TEST(CoprocType, NamesAndNumbers) {
  const struct {
    const char* name;
    int type;
  } cases[] = {{"CUDA", 1},       {"NVIDIA", 1}, {"ATI", 2},     {"intel_gpu", 3},
               {"miner_asic", 4}, {"CPU", -1},   {"nvidia", -1}, {"", -1}};
  for (const auto& c : cases) EXPECT_EQ(c.type, coproc_type_of(c.name)) << c.name;
  EXPECT_STREQ("CPU", coproc_type_name(0));
  EXPECT_STREQ("NVIDIA", coproc_type_name(1));
  EXPECT_STREQ("ATI", coproc_type_name(2));
  EXPECT_STREQ("intel_gpu", coproc_type_name(3));
  EXPECT_STREQ("miner_asic", coproc_type_name(4));
}

// Cuts the full document after every possible number of bytes, so the input ends inside tags,
// values, escapes and nested blocks in turn.
TEST(HostInfoParse, EveryTruncationFailsCleanly) {
  const std::string doc = write_host(full_host());
  // Searches from the back to find the closing tag of the whole record.
  const size_t end = doc.rfind("</host_info>");
  ASSERT_NE(std::string::npos, end);
  testing::internal::CaptureStderr();  // cut coprocessor elements are reported
  for (size_t n = 0; n < doc.size(); n++) {
    // A new record for each prefix, so the counts checked below come from this parse alone.
    HOST_INFO h;
    int rc = parse_host(doc.substr(0, n), h);
    // Every prefix lacking any part of the closing tag must fail, the empty one included. The
    // document ends in a newline after that tag, so the longest prefix tried has the complete tag,
    // and its return code is not checked.
    if (n < end + strlen("</host_info>")) {
      ASSERT_EQ(ERR_XML_PARSE, rc) << "prefix of " << n << " bytes";
    }
    // The counts must stay within the arrays even when parsing failed, since a failed parse still
    // leaves data in the record.
    ASSERT_LE(h.coprocs.n_rsc, MAX_RSC);
    ASSERT_LE(h.opencl_cpu_count, MAX_OPENCL_CPU_PLATFORMS);
  }
  // Called only to end the capture; the collected messages are dropped.
  testing::internal::GetCapturedStderr();
}
