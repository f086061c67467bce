import type { PageProps } from "../appRoutes";
import { t } from "../i18n";
import { PageIntro, usePageReady } from "./common";

export default function TrainPage({ onReady }: PageProps) {
  usePageReady(onReady);
  return (
    <div data-page="train">
      <PageIntro>
        <p>
          {t(
            "Fine-tune a model on your own data: choose a base model and a dataset, map the dataset's columns, set up the training (or load a YAML configuration) and follow the runs as they progress.",
          )}
        </p>
      </PageIntro>
    </div>
  );
}
