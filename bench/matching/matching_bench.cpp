// `make bench-matching`: how well the points pipeline finds and matches the
// same features in two views of a scene, on pairs made from the sample
// photographs with exact homographies (rotation, scaling, projective views)
// and photometric changes (blur, JPEG, contrast, noise).
//
// Per pair (image A, warped image B, B = H(A)): the descriptors of both,
// restricted to the region both images show; each descriptor of A matched to
// its nearest neighbour in B (Euclidean), kept when the nearest is closer than
// 0.8 times the second nearest; a match is correct when H maps the point of A
// within 3 pixels of the point of B. Figures per family (means over pairs):
//   points      descriptors per image
//   repeat      points of A with a point of B within 3 px after H, over the
//               smaller number of points in the common region (positions only)
//   m.score     correct kept matches over the smaller number of descriptors
//               in the common region
//   precision   correct kept matches over kept matches
//   mAP         average precision of all nearest-neighbour matches ranked by
//               their distance ratio
//   ms/image    time of one call on one thread (best of two)
// Configurations side by side: `today` (the pipeline of release 1.1: drimmel
// from s0 2 over 8 levels, velkor on the square patch of side
// 2*round(6*scale)+1 cut at the rounded position, points whose patch leaves
// the image dropped), `upright` and `dominant` (the pipeline now, with
// orientation upright or dominant).
//
// Two sets: `dev` (the photographs as they are), used to choose the defaults,
// and `check` (crops and scalings of them, with other angles, scales and
// strengths), kept to check the figures.
//
//   matching_bench [--set dev|check|both] [--config today,upright,dominant]
//                  [--localisation]         (also the localisation table, below)
//                  [--opt name=value ...]   (points options for upright/dominant)
//
// --localisation adds, per family, for the descriptors of A whose position
// mapped into B has a point of B within 3 px: the share that give a correct
// kept match, by the distance to that nearest point and by its scale error
// (how far detection places the two views of a feature apart, and what that
// costs).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <utility>
#include <vector>

#include "imfeat.h"
#include "points.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Warp {
  std::string family;  // rotation, scale, projective, blur, jpeg, contrast, noise
  std::string label;
  cv::Matx33d H = cv::Matx33d::eye();
  int kind = 0;        // 0 geometric, 1 blur, 2 jpeg, 3 contrast, 4 noise
  double amount = 0;
};

cv::Matx33d about_centre(const cv::Matx33d& M, double cx, double cy) {
  const cv::Matx33d T(1, 0, cx, 0, 1, cy, 0, 0, 1), Ti(1, 0, -cx, 0, 1, -cy, 0, 0, 1);
  return T * M * Ti;
}

// A counter-clockwise rotation by deg degrees as the image is displayed
// (rows downward), about the centre.
Warp rotation(double deg, double cx, double cy) {
  const double a = deg * CV_PI / 180, c = std::cos(a), s = std::sin(a);
  Warp w{"rotation", "rot " + std::to_string(static_cast<int>(deg))};
  w.H = about_centre(cv::Matx33d(c, s, 0, -s, c, 0, 0, 0, 1), cx, cy);
  return w;
}

Warp scaling(double f, double cx, double cy) {
  char b[32];
  std::snprintf(b, sizeof b, "scale %.2f", f);
  Warp w{"scale", b};
  w.H = about_centre(cv::Matx33d(f, 0, 0, 0, f, 0, 0, 0, 1), cx, cy);
  return w;
}

// A view from the side: the corners moved toward the centre by the given
// fractions of the width and height.
Warp projective(const std::string& label, double w, double h, const double (&d)[8]) {
  const cv::Point2f src[4] = {{0, 0}, {float(w - 1), 0}, {float(w - 1), float(h - 1)},
                              {0, float(h - 1)}};
  cv::Point2f dst[4];
  for (int i = 0; i < 4; ++i)
    dst[i] = {float(src[i].x + d[2 * i] * w), float(src[i].y + d[2 * i + 1] * h)};
  Warp r{"projective", label};
  r.H = cv::Matx33d(cv::getPerspectiveTransform(src, dst));
  return r;
}

Warp photometric(const std::string& family, const std::string& label, int kind, double amount) {
  Warp w{family, label};
  w.kind = kind;
  w.amount = amount;
  return w;
}

std::vector<Warp> warps(bool check, double w, double h) {
  const double cx = 0.5 * (w - 1), cy = 0.5 * (h - 1);
  std::vector<Warp> out;
  const std::vector<double> angles = check ? std::vector<double>{15, 45, 75, 90}
                                           : std::vector<double>{10, 30, 60, 90};
  const std::vector<double> scales = check ? std::vector<double>{0.5, 0.6, 0.75, 1.3}
                                           : std::vector<double>{0.5, 0.7, 0.8, 1.25};
  for (double a : angles) out.push_back(rotation(a, cx, cy));
  for (double f : scales) out.push_back(scaling(f, cx, cy));
  if (check) {
    out.push_back(projective("proj 1", w, h, {0.05, 0.1, -0.1, 0.0, -0.05, -0.05, 0.1, -0.1}));
    out.push_back(projective("proj 2", w, h, {0.15, 0.0, -0.05, 0.1, -0.1, 0.0, 0.0, -0.15}));
  } else {
    out.push_back(projective("proj 1", w, h, {0.1, 0.05, -0.05, 0.1, -0.1, -0.05, 0.05, -0.1}));
    out.push_back(projective("proj 2", w, h, {0.0, 0.15, -0.15, 0.0, -0.05, -0.1, 0.1, -0.05}));
  }
  out.push_back(photometric("blur", "blur", 1, check ? 1.5 : 2.0));
  out.push_back(photometric("jpeg", "jpeg", 2, check ? 25 : 20));
  out.push_back(photometric("contrast", "contrast", 3, check ? 0.6 : 0.5));
  out.push_back(photometric("noise", "noise", 4, check ? 12 : 10));
  return out;
}

cv::Mat apply(const cv::Mat& img, const Warp& w) {
  cv::Mat out;
  switch (w.kind) {
    case 0:
      cv::warpPerspective(img, out, cv::Mat(w.H), img.size(), cv::INTER_LINEAR,
                          cv::BORDER_CONSTANT, cv::Scalar(0));
      return out;
    case 1:
      cv::GaussianBlur(img, out, cv::Size(0, 0), w.amount);
      return out;
    case 2: {
      std::vector<unsigned char> bytes;
      cv::imencode(".jpg", img, bytes, {cv::IMWRITE_JPEG_QUALITY, static_cast<int>(w.amount)});
      return cv::imdecode(bytes, cv::IMREAD_GRAYSCALE);
    }
    case 3:
      img.convertTo(out, CV_8U, w.amount, 0.5 * (1 - w.amount) * 255);
      return out;
    default: {
      cv::Mat noise(img.size(), CV_32F), f;
      cv::RNG rng(12345);
      rng.fill(noise, cv::RNG::NORMAL, 0, w.amount);
      img.convertTo(f, CV_32F);
      f += noise;
      f.convertTo(out, CV_8U);
      return out;
    }
  }
}

// Where the warped image shows the scene: the warped all-ones image, less a
// margin.
cv::Mat valid_region(const cv::Mat& img, const Warp& w) {
  cv::Mat ones(img.size(), CV_8U, cv::Scalar(255)), out;
  if (w.kind != 0) return ones;
  cv::warpPerspective(ones, out, cv::Mat(w.H), img.size(), cv::INTER_NEAREST,
                      cv::BORDER_CONSTANT, cv::Scalar(0));
  cv::erode(out, out, cv::Mat(), cv::Point(-1, -1), 8);
  return out;
}

struct Features {
  std::vector<cv::Point2d> at;  // 0-based x (column), y (row)
  std::vector<double> scale;
  std::vector<double> D;        // L per feature
  std::size_t L = 0;
  double ms = 0;
};

std::vector<double> column_major(const cv::Mat& g) {
  std::vector<double> v(static_cast<std::size_t>(g.rows) * g.cols);
  for (int c = 0; c < g.cols; ++c)
    for (int r = 0; r < g.rows; ++r)
      v[static_cast<std::size_t>(c) * g.rows + r] = g.at<unsigned char>(r, c) / 255.0;
  return v;
}

// The pipeline of release 1.1, for comparison.
bool today(const std::vector<double>& I, int M, int N, Features& f) {
  imfeat::OptionValues det(imfeat::drimmel_options());
  const std::pair<const char*, double> d[] = {{"s0", 2},         {"s_k", 1.4},
                                              {"n_levels", 8},   {"s_ratio", 0.7},
                                              {"threshold1", 1000}, {"threshold2", 10},
                                              {"ip_type", 1}};
  for (const auto& [n, v] : d) det.set(n, v);
  imfeat::VectorOutputs out(2);
  tbx::MessageLog log;
  const imfeat::ArrayView view = imfeat::ArrayView::doubles(I.data(), {std::size_t(M), std::size_t(N)});
  if (imfeat::run("drimmel", [&] { imfeat::drimmel(view, det, out, log); }).failed) return false;
  const std::vector<double>& P = out.outputs[1].values;
  std::vector<std::vector<double>> patches;
  for (std::size_t k = 0; k < P.size() / 5; ++k) {
    const double cc = std::round(P[5 * k]), rr = std::round(P[5 * k + 1]);
    const double h = std::round(6 * P[5 * k + 2]);
    if (!(rr - h >= 1 && rr + h <= M && cc - h >= 1 && cc + h <= N)) continue;
    const int side = static_cast<int>(2 * h + 1);
    std::vector<double> patch(static_cast<std::size_t>(side) * side);
    for (int j = 0; j < side; ++j)
      for (int i = 0; i < side; ++i)
        patch[static_cast<std::size_t>(j) * side + i] =
            I[static_cast<std::size_t>(cc - h - 1 + j) * M + static_cast<std::size_t>(rr - h - 1 + i)];
    patches.push_back(std::move(patch));
    f.at.push_back({P[5 * k] - 1, P[5 * k + 1] - 1});
    f.scale.push_back(P[5 * k + 2]);
  }
  std::vector<imfeat::ArrayView> views;
  for (const auto& p : patches) {
    const std::size_t side = static_cast<std::size_t>(std::lround(std::sqrt(double(p.size()))));
    views.push_back(imfeat::ArrayView::doubles(p.data(), {side, side}));
  }
  imfeat::OptionValues vo(imfeat::velkor_options());
  vo.set("skip_orientation", 1);
  vo.set("MODULO_PI", 1);
  imfeat::VectorOutputs dv(1);
  if (imfeat::run("velkor", [&] {
        imfeat::velkor("velkor", imfeat::PatchList::of(std::move(views)), vo,
                       imfeat::velkor_constants(), dv, log);
      }).failed)
    return false;
  f.L = dv.outputs[0].extents[0];
  f.D = dv.outputs[0].values;
  return true;
}

bool now(const std::vector<double>& I, int M, int N, const imfeat::PointsOptions& o, Features& f) {
  imfeat::PointsResult r;
  tbx::MessageLog log;
  const imfeat::ArrayView view = imfeat::ArrayView::doubles(I.data(), {std::size_t(M), std::size_t(N)});
  if (imfeat::run_points(view, o, r, log).failed) return false;
  for (std::size_t k = 0; k < r.count; ++k) {
    f.at.push_back({r.P[6 * k] - 1, r.P[6 * k + 1] - 1});
    f.scale.push_back(r.P[6 * k + 2]);
  }
  f.L = r.rows;
  f.D = std::move(r.D);
  return true;
}

cv::Point2d map(const cv::Matx33d& H, const cv::Point2d& p) {
  const cv::Vec3d q = H * cv::Vec3d(p.x, p.y, 1);
  return {q[0] / q[2], q[1] / q[2]};
}

bool shown(const cv::Mat& region, const cv::Point2d& p) {
  const int x = static_cast<int>(std::lround(p.x)), y = static_cast<int>(std::lround(p.y));
  return x >= 0 && y >= 0 && x < region.cols && y < region.rows && region.at<unsigned char>(y, x);
}

// The localisation figures (--localisation): descriptors of A whose mapped
// position has a point of B within 3 px, by the distance to the nearest such
// point (0-1, 1-2, 2-3 px) and by the scale error of that point, |ln(scale in
// B / (scale in A times the local scale of H))| (below 0.05, 0.1, 0.17, 0.25,
// 0.35, and above): how many, and how many of them give a correct kept match.
const double kScaleErrorBounds[] = {0.05, 0.1, 0.17, 0.25, 0.35};
const int kScaleBins = 6;
bool g_localisation = false;

struct Figures {
  double points = 0, repeat = 0, score = 0, precision = 0, map = 0, ms = 0;
  int pairs = 0, images = 0;
  double by_distance[3] = {0}, hit_distance[3] = {0};
  double by_scale[kScaleBins] = {0}, hit_scale[kScaleBins] = {0};
};

// The local scale of H at p: the square root of its Jacobian's determinant.
double local_scale(const cv::Matx33d& H, const cv::Point2d& p) {
  const cv::Point2d q = map(H, p), qx = map(H, p + cv::Point2d(1e-3, 0)),
                    qy = map(H, p + cv::Point2d(0, 1e-3));
  const double a = (qx.x - q.x) / 1e-3, b = (qy.x - q.x) / 1e-3, c = (qx.y - q.y) / 1e-3,
               d = (qy.y - q.y) / 1e-3;
  return std::sqrt(std::fabs(a * d - b * c));
}

void evaluate(const Features& a, const Features& b, const Warp& w, const cv::Mat& regionA,
              const cv::Mat& regionB, Figures& fig) {
  const cv::Matx33d H = w.H, Hi = w.H.inv();
  std::vector<std::size_t> ia, ib;
  for (std::size_t k = 0; k < a.at.size(); ++k)
    if (shown(regionB, map(H, a.at[k])) && shown(regionA, a.at[k])) ia.push_back(k);
  for (std::size_t k = 0; k < b.at.size(); ++k)
    if (shown(regionA, map(Hi, b.at[k])) && shown(regionB, b.at[k])) ib.push_back(k);
  const double tol2 = 9.0;
  auto near = [&](const cv::Point2d& p, const cv::Point2d& q) {
    const double dx = p.x - q.x, dy = p.y - q.y;
    return dx * dx + dy * dy <= tol2;
  };
  // Repeatability on distinct positions.
  auto distinct = [](const Features& f, const std::vector<std::size_t>& idx) {
    std::vector<cv::Point2d> out;
    for (std::size_t k : idx) {
      bool seen = false;
      for (const auto& q : out) seen = seen || (q == f.at[k]);
      if (!seen) out.push_back(f.at[k]);
    }
    return out;
  };
  const std::vector<cv::Point2d> pa = distinct(a, ia), pb = distinct(b, ib);
  std::size_t repeated = 0;
  for (const auto& p : pa) {
    const cv::Point2d q = map(H, p);
    for (const auto& r : pb)
      if (near(q, r)) {
        ++repeated;
        break;
      }
  }
  const double denom_pts = static_cast<double>(std::min(pa.size(), pb.size()));
  // Nearest neighbours.
  struct Match {
    double ratio;
    bool correct;
  };
  std::vector<Match> all;
  std::size_t kept = 0, kept_correct = 0;
  for (std::size_t x : ia) {
    double d1 = INFINITY, d2 = INFINITY;
    std::size_t best = 0;
    const double* u = a.D.data() + x * a.L;
    for (std::size_t y : ib) {
      const double* v = b.D.data() + y * b.L;
      double d = 0;
      for (std::size_t t = 0; t < a.L; ++t) d += (u[t] - v[t]) * (u[t] - v[t]);
      if (d < d1) {
        d2 = d1;
        d1 = d;
        best = y;
      } else if (d < d2) {
        d2 = d;
      }
    }
    if (!std::isfinite(d1)) continue;
    const double ratio = std::isfinite(d2) && d2 > 0 ? std::sqrt(d1 / d2) : 0.0;
    const bool correct = near(map(H, a.at[x]), b.at[best]);
    all.push_back({ratio, correct});
    if (g_localisation) {
      const cv::Point2d q = map(H, a.at[x]);
      double dn = INFINITY;
      std::size_t yn = 0;
      for (std::size_t y : ib) {
        const double dd = std::hypot(q.x - b.at[y].x, q.y - b.at[y].y);
        if (dd < dn) dn = dd, yn = y;
      }
      if (dn < 3) {
        const bool hit = ratio < 0.8 && correct;
        const int db = static_cast<int>(dn);
        const double e = std::fabs(std::log(b.scale[yn] / (local_scale(H, a.at[x]) * a.scale[x])));
        int sb = 0;
        while (sb < kScaleBins - 1 && !(e < kScaleErrorBounds[sb])) ++sb;
        fig.by_distance[db] += 1;
        fig.hit_distance[db] += hit;
        fig.by_scale[sb] += 1;
        fig.hit_scale[sb] += hit;
      }
    }
    if (ratio < 0.8) {
      ++kept;
      kept_correct += correct;
    }
  }
  std::sort(all.begin(), all.end(), [](const Match& p, const Match& q) { return p.ratio < q.ratio; });
  double ap = 0;
  std::size_t hits = 0;
  for (std::size_t i = 0; i < all.size(); ++i)
    if (all[i].correct) ap += static_cast<double>(++hits) / static_cast<double>(i + 1);
  ap = hits ? ap / static_cast<double>(hits) : 0;
  const double denom_desc = static_cast<double>(std::min(ia.size(), ib.size()));
  fig.repeat += denom_pts > 0 ? repeated / denom_pts : 0;
  fig.score += denom_desc > 0 ? kept_correct / denom_desc : 0;
  fig.precision += kept ? static_cast<double>(kept_correct) / kept : 0;
  fig.map += ap;
  fig.pairs += 1;
}

struct Photo {
  std::string name;
  cv::Mat grey;
};

std::vector<Photo> photos(bool check) {
  std::vector<Photo> out;
  for (const char* n : {"camera.png", "coins.png", "coffee.png"}) {
    cv::Mat g = cv::imread(std::string(TOOLBOX_DEMO_DATA) + "/" + n, cv::IMREAD_GRAYSCALE);
    if (g.empty()) {
      std::fprintf(stderr, "matching_bench: cannot read %s/%s\n", TOOLBOX_DEMO_DATA, n);
      std::exit(1);
    }
    if (check) {
      // Crops and scalings the dev set does not hold.
      cv::Mat c = g(cv::Rect(g.cols / 8, g.rows / 8, g.cols * 3 / 4, g.rows * 3 / 4)).clone(), s;
      cv::resize(c, s, cv::Size(), 1.3, 1.3, cv::INTER_AREA);
      out.push_back({std::string(n) + " crop x1.3", s});
      cv::resize(g, s, cv::Size(), 0.8, 0.8, cv::INTER_AREA);
      out.push_back({std::string(n) + " x0.8", s});
    } else {
      out.push_back({n, g});
    }
  }
  return out;
}

void run_set(bool check, const std::vector<std::string>& configs,
             const imfeat::PointsOptions& base) {
  const std::vector<std::string> families = {"rotation", "scale",    "projective", "blur",
                                             "jpeg",     "contrast", "noise"};
  std::map<std::string, std::map<std::string, Figures>> fig;  // config -> family
  std::map<std::string, std::map<std::string, Figures>> rot;  // config -> rotation label
  std::map<std::string, Figures> total, half;
  for (const Photo& ph : photos(check)) {
    const int M = ph.grey.rows, N = ph.grey.cols;
    const std::vector<double> IA = column_major(ph.grey);
    const cv::Mat full(ph.grey.size(), CV_8U, cv::Scalar(255));
    for (const std::string& cfg : configs) {
      imfeat::PointsOptions o(base);
      std::string err;
      if (cfg == "upright") imfeat::set_points_option(o, "orientation", std::string("upright"), err);
      auto compute = [&](const std::vector<double>& I, int m, int n, Features& f) {
        bool ok = false;
        double best = INFINITY;
        for (int t = 0; t < 2; ++t) {
          Features g;
          const auto t0 = Clock::now();
          ok = cfg == "today" ? today(I, m, n, g) : now(I, m, n, o, g);
          best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
          f = std::move(g);
        }
        f.ms = best;
        return ok;
      };
      Features fa;
      if (!compute(IA, M, N, fa)) {
        std::fprintf(stderr, "matching_bench: %s failed on %s\n", cfg.c_str(), ph.name.c_str());
        std::exit(1);
      }
      for (const Warp& w : warps(check, N, M)) {
        const cv::Mat B = apply(ph.grey, w);
        Features fb;
        if (!compute(column_major(B), B.rows, B.cols, fb)) {
          std::fprintf(stderr, "matching_bench: %s failed on %s %s\n", cfg.c_str(),
                       ph.name.c_str(), w.label.c_str());
          std::exit(1);
        }
        Figures& f = fig[cfg][w.family];
        const cv::Mat regionB = valid_region(ph.grey, w);
        evaluate(fa, fb, w, full, regionB, f);
        evaluate(fa, fb, w, full, regionB, total[cfg]);
        if (w.family == "rotation") evaluate(fa, fb, w, full, regionB, rot[cfg][w.label]);
        if (w.label == "scale 0.50") evaluate(fa, fb, w, full, regionB, half[cfg]);
        for (Figures* g : {&f, &total[cfg]}) {
          g->points += static_cast<double>(fb.at.size());
          g->ms += fb.ms;
          g->images += 1;
        }
      }
      // Image A counts once per set.
      total[cfg].points += static_cast<double>(fa.at.size());
      total[cfg].ms += fa.ms;
      total[cfg].images += 1;
    }
  }
  std::printf("\n### %s set (%s)\n\n", check ? "check" : "dev",
              check ? "crops and scalings, other warps" : "the sample photographs");
  std::printf("| family | config | points | repeat | m.score | precision | mAP | ms/image |\n");
  std::printf("|---|---|---|---|---|---|---|---|\n");
  auto row = [&](const std::string& name, const std::string& cfg, const Figures& f) {
    const double p = f.pairs ? f.pairs : 1, i = f.images ? f.images : 1;
    std::printf("| %s | %s | %.0f | %.0f %% | %.0f %% | %.0f %% | %.0f %% | %.0f |\n", name.c_str(),
                cfg.c_str(), f.points / i, 100 * f.repeat / p, 100 * f.score / p,
                100 * f.precision / p, 100 * f.map / p, f.ms / i);
  };
  for (const std::string& fam : families)
    for (const std::string& cfg : configs) row(fam, cfg, fig[cfg][fam]);
  for (const std::string& cfg : configs) row("all", cfg, total[cfg]);
  if (g_localisation) {
    std::printf("\ndescriptors of A with a point of B within 3 px: correct kept matches of"
                " them / their number, by the distance to the nearest point of B and by its"
                " scale error |ln|:\n\n| family | config | 0-1 px | 1-2 px | 2-3 px | < 0.05 |"
                " 0.05-0.1 | 0.1-0.17 | 0.17-0.25 | 0.25-0.35 | > 0.35 |\n"
                "|---|---|---|---|---|---|---|---|---|---|---|\n");
    auto cell = [](double hit, double n) {
      if (n > 0)
        std::printf(" %.0f %% / %.0f |", 100 * hit / n, n);
      else
        std::printf(" - |");
    };
    for (const std::string& fam : families)
      for (const std::string& cfg : configs) {
        const Figures& f = fig[cfg][fam];
        std::printf("| %s | %s |", fam.c_str(), cfg.c_str());
        for (int i = 0; i < 3; ++i) cell(f.hit_distance[i], f.by_distance[i]);
        for (int i = 0; i < kScaleBins; ++i) cell(f.hit_scale[i], f.by_scale[i]);
        std::printf("\n");
      }
  }
  std::printf("\nprecision under rotation, and at scale 0.5:\n\n| config |");
  for (const auto& [label, f] : rot[configs[0]]) std::printf(" %s |", label.c_str());
  std::printf(" scale 0.5 |\n|---|");
  for (std::size_t k = 0; k <= rot[configs[0]].size(); ++k) std::printf("---|");
  std::printf("\n");
  for (const std::string& cfg : configs) {
    std::printf("| %s |", cfg.c_str());
    for (const auto& [label, f] : rot[cfg])
      std::printf(" %.0f %% |", 100 * f.precision / (f.pairs ? f.pairs : 1));
    std::printf(" %.0f %% |\n", 100 * half[cfg].precision / (half[cfg].pairs ? half[cfg].pairs : 1));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string set = "both";
  std::vector<std::string> configs = {"today", "upright", "dominant"};
  imfeat::PointsOptions base;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--set" && i + 1 < argc) {
      set = argv[++i];
    } else if (a == "--config" && i + 1 < argc) {
      configs.clear();
      std::string list = argv[++i];
      for (std::size_t s = 0, e; s <= list.size(); s = e + 1) {
        e = list.find(',', s);
        if (e == std::string::npos) e = list.size();
        configs.push_back(list.substr(s, e - s));
      }
    } else if (a == "--localisation") {
      g_localisation = true;
    } else if (a == "--opt" && i + 1 < argc) {
      const std::string t = argv[++i];
      const std::size_t eq = t.find('=');
      std::string err;
      if (eq == std::string::npos ||
          !imfeat::set_points_option(base, t.substr(0, eq), t.substr(eq + 1), err)) {
        std::fprintf(stderr, "matching_bench: --opt %s: %s\n", t.c_str(), err.c_str());
        return 2;
      }
    } else {
      std::fprintf(stderr,
                   "usage: matching_bench [--set dev|check|both] [--config today,upright,dominant] "
                   "[--localisation] [--opt name=value ...]\n");
      return 2;
    }
  }
  // One thread: the times are those of one core.
  setenv("IMFEAT_NUM_THREADS", "1", 1);
  std::printf("Matching benchmark: nearest neighbour, ratio 0.8, correct within 3 px; one thread.\n");
  if (set == "dev" || set == "both") run_set(false, configs, base);
  if (set == "check" || set == "both") run_set(true, configs, base);
  return 0;
}
