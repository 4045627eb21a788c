// `enrolink decode --plot FILE.svg`: one picture of a capture, the latency
// of every exchange over time, a row per command on a logarithmic scale
// with its budget dashed, failures marked with a cross (no answer: at the
// top of the row). SVG, written by the tool itself.
//
// Up to kDrawnEach exchanges, each is drawn. A longer capture is drawn in
// columns of time, kColumnWidth px on average: in each column and row the
// answers' latencies as cells of a tenth of a decade, darker where answers
// came oftener, and one cross for each kind of failure. The memory this
// takes and the picture's size go by the width and the number of
// commands, not by the capture's length.
#ifndef ENROLINK_CLI_PLOT_H
#define ENROLINK_CLI_PLOT_H

#include <cstddef>
#include <memory>
#include <string>

#include "cli/exchanges.h"

namespace cli {

constexpr size_t kDrawnEach = 2000;
constexpr double kColumnWidth = 2;

class Plot {
  public:
    Plot();
    ~Plot();
    Plot(const Plot &) = delete;
    Plot &operator=(const Plot &) = delete;

    void add(const Exchange &exchange);

    // The picture of the timed log whose exchanges were added. Up to
    // kDrawnEach exchanges, each is one element of class "exchange" and
    // "answered" or "failed" and its kind. Beyond, each column of a row is
    // one element of class "column" (its "data-answers" counted), and each
    // kind of failure in it one of class "failures" and the kind (its
    // "data-count").
    std::string svg(const ExchangeLog &log, const std::string &title) const;

  private:
    struct Marks;
    std::unique_ptr<Marks> marks_;
};

}  // namespace cli

#endif
