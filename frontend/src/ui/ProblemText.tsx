import { t } from "../i18n";
import type { Problem } from "../problems";

// A failure in plain words; its raw text, when there is one, in a fold.
export function ProblemText({ problem, className = "problem" }: { problem: Problem; className?: string }) {
  return (
    <div role="alert" className={className}>
      <p>{problem.message}</p>
      {problem.details && problem.details !== problem.message && (
        <details className="details-fold">
          <summary>{t("Details")}</summary>
          <pre>{problem.details}</pre>
        </details>
      )}
    </div>
  );
}
