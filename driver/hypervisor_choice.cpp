/*
 * Decides which hypervisor runs a job and creates the matching VM object. choose_hypervisor
 * gathers the wanted names, from the command line before the job and with a default last, refuses
 * unknown ones, then takes the first that its probe reports as installed. The result also carries
 * wording for messages: where the choice came from and what was missing. make_vm is meant for a
 * name that has passed this choice.
 */
#include "driver/hypervisor_choice.h"

#include <stdlib.h>

#include <sstream>
#include <vector>

#include "support/subprocess.h"
#include "vm/qemu/qemu_vm.h"
#include "vm/vbox/vbox_vm.h"

namespace {

// A new name must also be handled in hypervisor_installed and make_vm.
bool is_known(const std::string& name) { return name == "virtualbox" || name == "qemu"; }

std::string search_path() {
  const char* path = getenv("PATH");
  return path ? path : "/usr/bin:/bin";
}

}  // namespace

bool hypervisor_installed(const std::string& name, std::string& looked_for) {
  std::vector<std::string> programs;
  if (name == "virtualbox") {
    programs = {"VBoxManage"};
  } else if (name == "qemu") {
    const char* named = getenv("TANQUIL_QEMU");
    // An empty TANQUIL_QEMU counts as unset. Both programs must be found, since either one missing
    // fails the probe.
    programs = {named && *named ? named : "qemu-system-x86_64", "qemu-img"};
  } else {
    looked_for = "no such hypervisor";
    return false;
  }
  std::string missing;
  for (const std::string& p : programs) {
    if (!find_program(p).empty()) continue;
    if (!missing.empty()) missing += " and ";
    missing += p;
  }
  if (missing.empty()) return true;
  looked_for = missing + " not found in PATH=" + search_path();
  return false;
}

HYPERVISOR_CHOICE choose_hypervisor(const std::string& command_line, const std::string& job,
                                    const HYPERVISOR_PROBE& probe) {
  HYPERVISOR_CHOICE c;
  std::vector<std::string> wanted;
  if (!command_line.empty()) {
    // Taken as one name, not split: "virtualbox qemu" here is unknown, while in the job it is a
    // list in order of preference.
    wanted = {command_line};
    c.source = "command line";
  } else {
    std::istringstream words(job);
    for (std::string w; words >> w;) wanted.push_back(w);
    c.source = wanted.empty() ? "default" : "job description";
    if (wanted.empty()) wanted = {"virtualbox"};
  }
  // Names are checked before any probe, so "virtualbox foo" fails on foo even where VirtualBox is
  // installed.
  for (const std::string& w : wanted) {
    if (is_known(w)) continue;
    c.name = w;
    return c;  // unknown: nothing is probed, the run ends on it
  }
  c.known = true;
  std::string listed;
  for (const std::string& w : wanted) listed += (listed.empty() ? "" : " ") + w;
  std::string missing;
  for (const std::string& w : wanted) {
    std::string looked_for;
    if (probe(w, looked_for)) {
      c.name = w;
      if (wanted.size() > 1) {
        c.source += ", the first installed of '" + listed + "'";
        if (!missing.empty()) c.source += "; " + missing;
      }
      return c;
    }
    if (!missing.empty()) missing += "; ";
    missing += w + ": " + looked_for;
  }
  c.name = wanted.front();
  c.installed = false;
  c.missing = "No hypervisor installed for this job (" + missing + ").";
  if (c.source == "default") {
    // A job that names none runs under VirtualBox; say so when the other
    // one is there and would only need to be listed.
    std::string unused;
    if (probe("qemu", unused)) {
      c.missing +=
          " QEMU is installed: a job whose image runs under it can name it, e.g. "
          "<hypervisor>virtualbox qemu</hypervisor>.";
    }
  }
  return c;
}

std::unique_ptr<VM> make_vm(const std::string& name) {
  if (name == "qemu") return std::make_unique<qemu::QEMU_VM>();
  // Any name other than "qemu" gets VirtualBox, so callers must check `known` first.
  return std::make_unique<vboxmanage::VBOX_VM>();
}
